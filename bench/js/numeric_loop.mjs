// A numeric loop: arithmetic and comparisons on local variables.
let s = 0;
for (let i = 0; i < 20000000; i++) {
  s = s + (i % 7) * 2 - 1;
}
console.log(s);
