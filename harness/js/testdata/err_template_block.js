const t = `a ${ {} } b`
