console.log("printed first")
throw Error("uncaught boom")
