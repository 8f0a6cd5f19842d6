const f = () => { continue }
f()
