// A development server for tests: serves "ok" on a free loopback port,
// announces its address the way dev tools do (coloured, trailing blanks),
// and stays up until killed.
const http = require('http');
const server = http.createServer((request, response) => response.end('ok'));
server.listen(0, '127.0.0.1', () => {
  process.stdout.write('\x1b[32mLocal: http://0.0.0.0:' + server.address().port + '\x1b[0m   \n');
});
