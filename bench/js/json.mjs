// JSON round trips of a list of small records.
const make = (i) => ({
  id: i,
  name: "item" + i,
  tags: ["a", "b", String(i % 10)],
  nested: { x: i * 1.5, ok: i % 2 == 0, note: "quote \" and \\ here" },
});
const records = "x".repeat(2000).split("").map((c, i) => make(i));
let total = 0;
for (let r = 0; r < 150; r++) {
  const text = JSON.stringify(records);
  const back = JSON.parse(text);
  total += text.length + back.length + Math.floor(back[r % 100].nested.x);
}
console.log(total);
