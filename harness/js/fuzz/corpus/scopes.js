// Scopes: blocks, functions, loops; no hoisting; const is not enforced.
let x = 1
{
  let x = 2
  console.log("block", x)
}
console.log("outer", x)
const c = 1
c = 2
const c = 3
console.log("const", c)
// if, else and while bodies run in the enclosing scope
if (true) { let fromIf = "if" }
console.log(fromIf)
let w = 0
while (w < 1) { let fromWhile = "while"; w++ }
console.log(fromWhile)
// a classic for loop has one scope for the whole loop; for..of one per iteration
let fs = []
for (let i = 0; i < 3; i++) { fs = fs.concat([() => i]) }
console.log(JSON.stringify(fs.map((f) => f())))
try { i } catch (e) { console.log(e) }
// a variable first assigned inside a function without a declaration is local to that call
const setLocal = () => { fresh = "local"; return fresh }
console.log(setLocal())
try { fresh } catch (e) { console.log(e) }
// assignment to an existing outer name changes it
let counter = 0
const bump = () => { counter = counter + 1 }
bump()
bump()
console.log("counter", counter)
// assignment at top level defines a global
topLevel = "global"
const readTop = () => topLevel
console.log(readTop())
// declarations are not hoisted: names exist from the moment they run
try { early() } catch (e) { console.log(e) }
function early() { return "now defined" }
console.log(early())
const later = () => notYet
try { later() } catch (e) { console.log(e) }
let notYet = "declared"
console.log(later())
// compound assignment needs an existing name
try { nothing += 1 } catch (e) { console.log(e) }
try { missing++ } catch (e) { console.log(e) }
try { undeclared } catch (e) { console.log(e) }
// closures keep their scope
const makeCounter = () => {
  let n = 0
  return () => { n += 1; return n }
}
const c1 = makeCounter()
const c2 = makeCounter()
c1()
c1()
console.log(c1(), c2())
// parameters: missing ones are undefined, extra ones ignored, duplicates take the last
const params = (a, b, c) => `${a}/${b}/${c}`
console.log(params(1), params(1, 2, 3, 4))
const dup = (a, a) => a
console.log(dup(1, 2))
// shadowing a built-in and the catch scope's names
let Number = (v) => "shadowed " + v
console.log(Number(5))
try { throw "oops" } catch (err) { let inner = err + "!"; console.log(inner, message) }
try { inner } catch (e) { console.log(e) }
