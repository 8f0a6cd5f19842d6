// Array methods over 10,000 elements.
const a = "x".repeat(10000).split("").map((c, i) => i);
let acc = 0;
for (let r = 0; r < 100; r++) {
  const b = a.map((x) => x * 2).filter((x) => x % 3 == 0);
  acc += b.length + b.indexOf(300) + (b.some((x) => x > 19990) ? 1 : 0) + (b.every((x) => x >= 0) ? 1 : 0);
  acc += a.slice(100, 200).join(",").length + (a.find((x) => x == 9999) || 0) + (a.includes(5000) ? 1 : 0);
  a.forEach((x) => {
    acc += x % 2;
  });
  acc += a.concat(b).length;
}
console.log(acc);
