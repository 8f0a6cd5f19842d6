// The script's result: a top-level return (a promise is awaited first).
const make = async () => ({done: true, items: [1, 2]})
if (false) { return "not this" }
console.log("returning")
return make()
console.log("never")
