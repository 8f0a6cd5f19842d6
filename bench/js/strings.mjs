// String building, splitting and the common string methods.
let s = "";
for (let i = 0; i < 1000000; i++) {
  s += "item" + i + ",";
}
const parts = s.split(",");
let padded = "";
for (let i = 0; i < 50000; i++) {
  padded += String(i).padEnd(6, ".").toUpperCase();
}
let hits = 0;
for (let i = 0; i < 50000; i++) {
  if (parts[i].includes("99") || parts[i].startsWith("item1")) {
    hits++;
  }
}
console.log(s.length, parts.length, parts[12345], padded.length, padded.slice(0, 12), hits);
