// String values count code points; methods take text arguments.
const s = "héllo wörld"
console.log(s.length, s[1], s[4], s[-1], s[99], s[1.9], "".length)
console.log(s.toUpperCase(), "ÉCOLE".toLowerCase(), "  \t pad \n ".trim() + "|", s.toString())
console.log(s.includes("wö"), s.includes(), s.startsWith("hé"), s.endsWith("rld"), s.endsWith(""))
console.log(s.indexOf("wö"), s.indexOf("x"), s.indexOf(""), "aaa".indexOf("a"))
console.log(s.slice(1, 4), s.slice(-5), s.slice(6, 2), s.slice("2"), s.slice(2, "4"), s.slice(-3, -1))
console.log(JSON.stringify("a,b,,c".split(",")), JSON.stringify("a b".split()), JSON.stringify("héj".split("")))
console.log(JSON.stringify("".split("")), JSON.stringify("".split(",")), JSON.stringify("a--b".split("--")))
console.log("a.b.c".replace(".", "-"), "a.b.c".replaceAll(".", "-"), "abc".replace("", "-"), "abc".replaceAll("", "-"))
console.log("aaa".replaceAll("a", "aa"), "x".replace("y", "z"), "1+1".replace("+", 2))
// padEnd appends whole copies of the pad
console.log("abc".padEnd(6, "xy") + "|", "abc".padEnd(5) + "|", "abc".padEnd(2) + "|", "abc".padEnd(9, "") + "|")
console.log("ab".padEnd("9", "-") + "|", "é".padEnd(3, "ü") + "|")
console.log("ab".repeat(3), "ab".repeat(0), "ab".repeat(2.7), "ab".repeat("3") + "|", "".repeat(5) + "|")
try { "ab".repeat(-1) } catch (e) { console.log(e) }
try { "ab".repeat(10 ** 400) } catch (e) { console.log(e) }
try { "ab".repeat(1e12) } catch (e) { console.log(e) }
try { "ab".padEnd(-1) } catch (e) { console.log(e) }
try { "ab".padEnd(1e12, "z") } catch (e) { console.log(e) }
// escapes: \n \r \t, a backslash before anything else gives that character
console.log("a\qb", 'it\'s', "tab[\t]", "line\
continued", "\u0041")
for (const c of "aé😀") { console.log(c, c.length) }
// methods that strings do not have
try { s.map((c) => c) } catch (e) { console.log(e) }
try { s.size } catch (e) { console.log(e) }
try { s["a"] } catch (e) { console.log(e) }
// s += t keeps every other holder of the old text unchanged
let acc = ""
for (let i = 0; i < 1000; i++) { acc += "ab" }
const kept = acc
acc += "!"
acc = acc + "?"
console.log(acc.length, kept.length, acc.slice(-3), kept.slice(-2))
