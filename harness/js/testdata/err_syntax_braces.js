let x = 1
if (x) console.log(x)
