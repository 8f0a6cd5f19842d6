// Async functions return promises at once; await gives their results.
const double = async (x) => x * 2
const p = double(21)
console.log(typeof p, String(p), JSON.stringify(p), await p, await 7)
// awaiting a settled promise again gives the same result, and does not block
console.log(await p, await p)
// errors travel to the await, where try catches them
const fails = async (why) => { throw Error(why) }
const bad = fails("async boom")
try { await bad } catch (e) { console.log("caught", e) }
try { await bad } catch (e) { console.log("caught again", e) }
// an un-awaited failing promise is never reported
fails("ignored")
// a promise result of an async function is awaited before it settles
const inner = async () => "inner value"
const outer = async () => { return inner() }
console.log(await outer())
// awaited in sequence
let total = 0
for (let i = 0; i < 100; i++) { total += await double(i) }
console.log(total)
// started first, awaited later
let ps = []
for (let i = 0; i < 5; i++) { ps = ps.concat([double(i)]) }
let got = []
for (const q of ps) { got = got.concat([await q]) }
console.log(JSON.stringify(got))
// an async callback makes map return the resolved values, in order
const mapped = [3, 1, 2].map(async (x) => x * 10)
console.log(JSON.stringify(mapped))
let order = ""
const fe = [1, 2, 3].forEach(async (x) => { order += x })
console.log(order)
// promises among the arguments of a built-in method are awaited
console.log(JSON.stringify([0].concat(double(1), double(2))), "ab".repeat(double(1)))
// templates await promises; other places keep them as they are
console.log(`t=${double(5)}`, typeof [double(1)][0])
// await inside nested async calls, and values that are not promises
const chain = async (n) => n == 0 ? "done" : await chain(n - 1)
console.log(await chain(20), await undefined, await "s")
// async functions can touch the enclosing scope
let shared = 0
const inc = async () => { shared += 1 }
await inc()
await inc()
console.log("shared", shared)
// the same promise awaited from two tasks
const slow = double(50)
const a1 = async () => await slow
const a2 = async () => await slow
console.log(await a1(), await a2())
