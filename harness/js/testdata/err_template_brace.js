console.log("before")
const t = `${"{"}`
