// Template literals: pieces, embedded expressions and escapes.
const name = "world"
const n = 3
console.log(`hello ${name}!`, `${n} + ${n} = ${n + n}`, `${n > 2 ? "big" : "small"}`, `${[1, 2]}|${Object()}`)
console.log(`nested ${`inner ${name.toUpperCase()}`} end`, `${ ({a: 1}).a }`)
console.log(`empty:${}:`, `esc: \` \${name} \\ \n|\t|\r|\x`)
console.log(`multi
line`, `${(() => "call")()}`, `${JSON.stringify([1])}`, `${ n; 99 }`)
console.log(`${undefined} ${null} ${true} ${1 / 4} ${1e21}`)
