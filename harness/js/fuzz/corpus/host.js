const a = agent({x: 1})
const r = await call(async (n) => n + (await a).x)
try { fail("x") } catch (e) { console.log(e) }
const all = [1, 2, 3].map(async (i) => await agent(i * r))
return [r, all, `${await agent("t")}`]
