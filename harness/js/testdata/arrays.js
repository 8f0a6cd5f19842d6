// Arrays never change in place: push and concat return new arrays.
const a = [3, 1, 2]
const b = a.push(4, 5)
console.log(JSON.stringify(a), JSON.stringify(b), a.length, b.length)
console.log(JSON.stringify(a.concat([9, [8]], 7, "x")), JSON.stringify([].concat()))
console.log(a[0], a[2.9], a[-0.5], a[3], a[-1], [][0])
try { a["0"] } catch (e) { console.log(e) }
// callbacks get (element, index, array)
console.log(JSON.stringify(a.map((x, i, arr) => [x, i, arr.length])))
console.log(JSON.stringify(a.filter((x) => x > 1)), a.find((x) => x < 3), a.find((x) => x > 9))
console.log(a.some((x) => x == 2), a.some((x) => x > 5), a.every((x) => x > 0), a.every((x) => x > 1), [].every((x) => false))
let seen = ""
const r = a.forEach((x, i) => { seen += `${i}:${x} ` })
console.log(seen, r)
// every stops at the first false, some at the first true
let calls = 0
a.every((x) => { calls++; return x > 5 })
a.some((x) => { calls++; return true })
console.log(calls)
console.log([1, undefined, "x", [2, 3]].join(), [1, 2].join(" - "), [1, 2].join(undefined), [1, 2].join(0), [].join())
console.log(JSON.stringify(a.slice(1)), JSON.stringify(a.slice(-2)), JSON.stringify(a.slice(1, -1)), JSON.stringify(a.slice(2, 1)))
console.log(JSON.stringify(a.slice("1")), JSON.stringify(a.slice(0, "2")), JSON.stringify(a.slice(undefined, 2)))
console.log(a.indexOf(2), a.indexOf("2"), a.includes(1), [undefined].includes(), [undefined].indexOf(undefined), [[1]].indexOf([1]))
try { a.map() } catch (e) { console.log(e) }
try { a.filter(5) } catch (e) { console.log(e) }
try { a.nope() } catch (e) { console.log(e) }
// the deliberate differences of Array and isArray
console.log(JSON.stringify(Array(3)), JSON.stringify(Array(1, "a")), JSON.stringify(Array()), isArray([]), isArray("[]"), isArray())
// conversion to text, nested arrays included
console.log(String([1, [2, [3, undefined]], true]), `${[]}`, [1, 2] + "")
// for..of walks the elements; each iteration has its own scope
const fns = []
let all = []
for (const x of [10, 20, 30]) {
  all = all.concat([() => x])
}
console.log(JSON.stringify(all.map((f) => f())))
try { for (const x of 5) {} } catch (e) { console.log(e) }
try { for (const x of {}) {} } catch (e) { console.log(e) }
try { for (const x of undefined) {} } catch (e) { console.log(e) }
// a = a.push(x) keeps every other holder of the old array unchanged
let grow = [1]
const before = grow
grow = grow.push(2)
grow = grow.concat([3], 4)
grow = grow.push(grow)
console.log(JSON.stringify(before), JSON.stringify(grow))
let big = []
for (let i = 0; i < 5000; i++) { big = big.push(i) }
const snapshot = big
big = big.push("last")
console.log(big.length, snapshot.length, big[5000], snapshot[4999])
