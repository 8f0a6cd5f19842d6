// 1,000 awaited async calls, each awaiting another.
const inner = async (i) => i % 13;
const work = async (i) => (await inner(i)) * 2 + i;
const run = async () => {
  let total = 0;
  for (let i = 0; i < 1000; i++) {
    total += await work(i);
  }
  return total;
};
console.log(await run());
