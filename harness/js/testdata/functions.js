// Function forms and calls.
function add(a, b) { return a + b }
const sq = (x) => x * x
const one = x => x + 1
const noArgs = () => "none"
const block = (a b) => { const s = a + b; return s * 2 }
const anon = function (a) { return a * 10 }
const nothing = () => {}
console.log(add(1, 2), sq(4), one(1), noArgs(), block(1 2), anon(2), nothing())
// arguments may be written without commas; new is ignored
console.log(add(1 2), new add(3, 4), JSON.stringify([1 2 3]), JSON.stringify({a: 1 b: 2}))
// return: a value on the next line is not returned
const bare = () => {
  return
  42
}
const same = () => { return 42 }
console.log(bare(), same())
// recursion and higher-order functions
const fact = (n) => n <= 1 ? 1 : n * fact(n - 1)
const compose = (f, g) => (x) => f(g(x))
console.log(fact(10), compose(sq, one)(2), [1, 2, 3].map(sq).join())
// calling what is not a function
const num = 5
try { num() } catch (e) { console.log(e) }
try { "str"() } catch (e) { console.log(e) }
try { undefined() } catch (e) { console.log(e) }
try { ({})() } catch (e) { console.log(e) }
try { (async () => 1)()() } catch (e) { console.log(e) }
// built-in globals are functions too
console.log(typeof String, String(12) + String(), Boolean("x"), [1, "2", 3].map(Number).join("+"))
console.log(["1", "2"].map(parseInt).join(), ["a"].map(String).join())
// an expression body awaits a promise it produces
const later = async (v) => v * 2
const viaExpr = (v) => later(v)
const viaBlock = (v) => { return later(v) }
console.log(viaExpr(4), typeof viaBlock(4))
