// Objects: built once, read by name; keys have no order, JSON sorts them.
const o = {b: 1, "a key": 2, if: 3, new: 4, b: 5, nested: {x: [1, {y: 2}]}, "1": "one"}
console.log(JSON.stringify(o))
console.log(o.b, o["a key"], o.if, o.new, o.missing, o.nested.x[1].y, o["nes" + "ted"].x.length)
console.log(o[1], o[true], {true: "t"}[true], {undefined: "u"}[undefined])
const e = Error("boom")
console.log(e.message, e.toString, String(e), `${e}`, e + "!", JSON.stringify(e))
console.log(Error().message, String({toString: "custom"}), String({toString: 5}), String({}), `${Object()}`)
console.log(JSON.stringify(Object(1, 2)), JSON.stringify({}), typeof Object())
// member access on things that are not objects
try { (5).x } catch (err) { console.log(err) }
try { true.x } catch (err) { console.log(err) }
try { undefined.x } catch (err) { console.log(err) }
try { null["x"] } catch (err) { console.log(err) }
try { (5)[0] } catch (err) { console.log(err) }
try { JSON.nope } catch (err) { console.log(err) }
try { console.warn("x") } catch (err) { console.log(err) }
try { ((x) => x).name } catch (err) { console.log(err) }
// optional access gives undefined instead of failing
const u = undefined
console.log(u?.x, (5)?.x, o?.b, "s"?.foo, JSON?.nope, o.missing?.deeper)
try { o.missing.deeper } catch (err) { console.log(err) }
// calls of members
const calc = {twice: (n) => n * 2, label: "calc"}
console.log(calc.twice(21), calc["twice"](2))
try { calc.label() } catch (err) { console.log(err) }
try { calc.nothing(1) } catch (err) { console.log(err) }
try { u?.f() } catch (err) { console.log(err) }
try { (7).toFixed(2) } catch (err) { console.log(err) }
// an optional call still needs a function
const g = (x) => x + 1
console.log(g?.(1))
try { u?.() } catch (err) { console.log(err) }
try { calc.label?.() } catch (err) { console.log(err) }
