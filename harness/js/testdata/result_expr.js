// The result of a script is its last statement when that is an expression statement.
const x = 5
x * 2
