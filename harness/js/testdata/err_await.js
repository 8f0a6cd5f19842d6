const p = (async () => { throw "async fail" })()
await p
