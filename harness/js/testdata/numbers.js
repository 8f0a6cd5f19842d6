// The text form of numbers and the numeric built-ins.
console.log(1.5, 0.1 + 0.2, 100 / 3, -0, 1e15, 1e21, 123456.5, 1234567.5, 999999999999999)
console.log(0.0001, 0.00001, 1e-7, 2 ** 53, 10 ** 400, -(10 ** 400), 0 / 0, 5e-324)
console.log(String(1e15), String(-1e15), `${2.5e-5}`, [1.25, 1e100].join(" "))
console.log(JSON.stringify([1e21, 0.5, -0, 1e15, 0 / 0, 10 ** 400]))
// conversions
console.log(Number("  42  "), Number(""), Number("1e3"), Number("0x10"), Number("12px"), Number())
console.log(Number(true), Number(undefined), Number([5]), Number("Infinity"), Number("-inf"), Number(".5"))
console.log(isNaN("abc"), isNaN("12"), isNaN(), isNaN(undefined), Boolean(), Boolean(0), Boolean("0"))
console.log(parseInt("42px"), parseInt("  -7.9"), parseInt("+3"), parseInt("abc"), parseInt("0x1F"), parseInt(12.7))
console.log(parseFloat("3.25"), parseFloat(" 1e3 "), parseFloat("3.25abc"), parseFloat(""), parseFloat("-.5"))
try { parseInt() } catch (e) { console.log(e) }
try { parseFloat() } catch (e) { console.log(e) }
// Math
console.log(Math.abs(-3), Math.ceil(1.2), Math.floor(-1.2), Math.sqrt(16), Math.sqrt(-1))
console.log(Math.round(2.5), Math.round(-2.5), Math.round(-2.4), Math.round(0.49999999999999994))
console.log(Math.max(1, 2, 3), Math.min(4, -1), Math.max("7", 3), Math.max(1, 0 / 0), Math.PI)
console.log(Math.abs("-2"), Math.floor(undefined))
try { Math.max(1) } catch (e) { console.log(e) }
try { Math.abs() } catch (e) { console.log(e) }
try { Math.random() } catch (e) { console.log(e) }
console.log(Math?.random, typeof Math.floor)
