if (true) { };
