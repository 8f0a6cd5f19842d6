// Memory must stay flat over a long loop that makes objects, strings,
// arrays and closures (some referring to themselves) on every iteration.
let keep = 0;
for (let i = 0; i < 1000000; i++) {
  const o = { i: i, s: "v" + i, f: () => i };
  const self = () => self;
  const arr = [o, o.s, self];
  keep += (arr[0].f() % 3) + arr[1].length;
}
console.log(keep);
