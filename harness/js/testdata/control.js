// Loops, break and continue, try/catch/finally.
let out = ""
for (let i = 0; i < 10; i++) {
  if (i == 2) { continue }
  if (i == 5) { break }
  out += i
}
let k = 0
while (true) { k++; if (k > 3) { break } }
for (;;) { out += "!"; break }
for (const ch of "abc") { if (ch == "b") { continue } out += ch }
console.log(out, k)
// nested loops: break ends the innermost
let pairs = ""
for (const a of [1, 2]) { for (const b of [1, 2, 3]) { if (b == 2) { break } pairs += `${a}${b} ` } }
console.log(pairs)
// break and continue leaving a function end the caller's loop
const stop = () => { break }
const skip = () => { continue }
let n = 0
while (n < 10) { n++; stop(); n = 100 }
console.log("after stop", n)
let m = ""
for (const v of [1, 2, 3]) { skip(); m += v }
console.log("after skip", JSON.stringify(m))
// they pass through try and catch untouched
let trace = ""
for (const v of [1, 2]) {
  try { trace += "t" + v; break } catch (e) { trace += "c" } finally { trace += "f" }
}
console.log(trace)
// a return inside try leaves without running finally
const early = () => {
  try { return "from try" } finally { console.log("finally ran") }
}
console.log(early())
// errors: the catch variable and message are the error's text
try { throw Error("boom") } catch (e) { console.log(e, message, typeof e) }
try { throw "plain" } catch (e) { console.log(e) }
try { throw 42 } catch (e) { console.log(e, typeof e) }
try { throw {code: 7} } catch (e) { console.log(e) }
try { throw [1, 2] } catch (e) { console.log(e) }
try { throw undefined } catch (e) { console.log(e) }
try { null.x } catch { console.log("no binding:", message) }
// finally runs after the body and after catch; an error in finally wins
try { console.log("body") } finally { console.log("finally after body") }
try { throw "a" } catch (e) { console.log("catch", e) } finally { console.log("finally after catch") }
try {
  try { throw "first" } finally { throw "second" }
} catch (e) { console.log("outer got", e) }
try {
  try { throw "first" } catch (e) { throw "from catch" } finally { console.log("finally still runs") }
} catch (e) { console.log("outer got", e) }
const fromCatch = () => {
  try { throw "x" } catch (e) { return "returned from catch" } finally { console.log("finally after catch return") }
}
console.log(fromCatch())
const finallyWins = () => {
  try { throw "x" } catch (e) { return "catch" } finally { return "finally" }
}
console.log(finallyWins())
// an uncaught error in a try without catch still runs finally and goes on up
try {
  try { undefinedName } finally { console.log("cleanup") }
} catch (e) { console.log("then", e) }
// errors from nested calls
const deep = (d) => d == 0 ? missingThing : deep(d - 1)
try { deep(5) } catch (e) { console.log(e) }
/* else if chains, and var */
var grade = (n) => {
  if (n > 90) { return "a" } else if (n > 50) { return "b" } else { return "c" }
}
console.log(grade(95), grade(60), grade(10))
