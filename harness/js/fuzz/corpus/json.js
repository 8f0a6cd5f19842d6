// JSON.parse reads the first value; JSON.stringify writes compact text with sorted keys.
const v = JSON.parse(' {"z": [1, 2.5, -3e2, true, false, null, "s\\u00e9\\n"], "a": {"b": {}} , "a": 1} trailing')
console.log(JSON.stringify(v), v.z.length, typeof v.z[5], v.a)
console.log(JSON.parse("42"), JSON.parse(42), JSON.parse('"x"'), JSON.parse("[1] [2]").length, JSON.parse("01"), JSON.parse("\"\\ud83d\\ude00\""))
console.log(JSON.stringify(JSON.parse('"\\ud800x"')))
for (const bad of ["", "  ", "[1,", "{\"a\" 1}", "{\"a\":1,}", "[1 2]", "tru", "nul", "{'a':1}", "-", "1.", "1e", "\"\\x\"", "\"a\tb\"", "[}", "{\"a\":1 \"b\"}", "@"]) {
  try {
    JSON.parse(bad)
    console.log("parsed", bad)
  } catch (e) {
    console.log(JSON.stringify(bad), "->", e, "|", message)
  }
}
try { JSON.parse() } catch (e) { console.log(e) }
try { JSON.stringify() } catch (e) { console.log(e) }
// a thrown parse error is the text, catchable like any thrown value
let caught = ""
try { JSON.parse("{") } catch (e) { caught = typeof e }
console.log(caught)
// what stringify writes
const f = () => 1
const p = (async () => 1)()
console.log(JSON.stringify({s: "<a & b>", q: "\"quoted\"\\", c: "\n\t\u0001", u: "é€😀"}))
console.log(JSON.stringify([undefined, f, p, JSON, Math, console, 1 / 0, -0]), JSON.stringify(undefined), JSON.stringify(f))
console.log(JSON.stringify("plain"), JSON.stringify(true), JSON.stringify([[], {}, [[]]]))
console.log(JSON.stringify({b: 1, a: 2, B: 3, "": 4, "ä": 5, "aa": 6}))
