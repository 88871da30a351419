// Reads a JSON array of strings from the file named by the first argument and writes, to the
// file named by the second, a JSON array holding each one's href, or null when the URL does not
// parse or is not http/https (the only schemes our parser accepts).
'use strict';
const fs = require('fs');

const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = inputs.map((input) => {
  try {
    const url = new URL(input);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch (e) {
    return null;
  }
});
fs.writeFileSync(process.argv[3], JSON.stringify(results));
