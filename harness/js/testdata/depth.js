// Deep recursion ends with an ordinary error that a script can catch.
const down = (n) => n == 0 ? 0 : 1 + down(n - 1)
console.log(down(1000))
try { down(1000000) } catch (e) { console.log(e) }
const viaBlock = (n) => { if (n == 0) { return 0 } return viaBlock(n - 1) }
try { viaBlock(1000000) } catch (e) { console.log(e) }
// async recursion too
const adown = async (n) => n == 0 ? 0 : 1 + await adown(n - 1)
try { await adown(1000000) } catch (e) { console.log(e) }
console.log("still running", down(10))
// deeply nested values are converted and freed without recursion
let v = []
for (let i = 0; i < 200000; i++) { v = [v] }
console.log(JSON.stringify(v).length, String(v).length)
v = 0
