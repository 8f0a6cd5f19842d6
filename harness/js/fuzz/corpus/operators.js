// Arithmetic and the deliberate differences from JavaScript.
console.log("1" + 2, "3" * "4", 1 / 0, 7 % 0, -7 % 2, 7.5 % 2)
console.log(2 ** 3 ** 2, 2 * 3 ** 2, -2 ** 2, 10 - 2 - 3, 2 ** -1)
console.log(undefined + 1, null + 1, true + 1, [1] + [2], "a" + [1, 2], 1 + "")
console.log(5 - "2", "6" / "3", "x" * 2, undefined * 3)
// comparisons: byte-wise for two strings, numeric otherwise
console.log("b" > "a", "B" < "a", "10" < "9", 10 < 9, "10" < 9, (0 / 0) < 1, "é" > "z")
console.log(1 <= 1, 2 >= 3, undefined < 1, null >= 0)
// strict equality: objects, arrays and functions are never equal
const a = [1, 2]
const o = {}
const f = () => 1
console.log(a === a, o === o, f === f, (0 / 0) === (0 / 0), undefined === null, 1 === 1, "x" === "x")
console.log(a !== a, 1 !== "1", true === true)
// loose equality
console.log(a == a, "1,2" == a, a == "1,2", 1 == "1", "1" == 1, true == 1, "1" == true)
console.log(null == undefined, null == 0, "" == 0, 0 == "", "[object]" == o, o == "[object]")
console.log("x" == f, 2 != "2", false == "", [] == [])
// unary
console.log(!0, !"", !"a", ![], +"12", +"", +true, +[], ~5, ~-1, ~2.7, typeof -3)
try { -"5" } catch (e) { console.log(e) }
try { ~"5" } catch (e) { console.log(e) }
// logical operators and their precedence: ?? binds loosest
console.log(0 || "x", 1 && 2, 0 && 1, null ?? 3, 0 ?? 3, "" ?? "d", undefined ?? null ?? 4)
console.log(1 || 2 ?? 3, null ?? 0 || 5, false || null ?? "n")
console.log(true ? 1 : 2, 0 ? 1 : 2, 1 ? 0 ? "a" : "b" : "c")
// typeof
console.log(typeof undefined, typeof null, typeof true, typeof 1, typeof "s", typeof [], typeof {})
console.log(typeof f, typeof JSON, typeof Math, typeof console, typeof Number)
// compound assignment and ++/--: both forms give the updated value
let i = 5
let j = i++
console.log(i, j, ++i, i--, --i, i)
let s = "a"
s += 1
s -= 1
console.log(s)
let n = 10
n *= 3
n /= 4
console.log(n, (n /= 0))
