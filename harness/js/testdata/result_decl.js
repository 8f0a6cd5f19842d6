// A script whose last statement is not an expression has no result.
1 + 1
const x = 5
