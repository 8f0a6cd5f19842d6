const f = () => missing.x
f()
