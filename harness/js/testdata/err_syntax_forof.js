for (x of [1]) {}
