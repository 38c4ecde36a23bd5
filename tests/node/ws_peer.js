// An independent WebSocket peer (the npm "ws" package) for the
// interoperability tests. Every event is printed as one line on stdout.
//
//   node ws_peer.js client <url>   subscribes, prints what it gets, then sends
//                                  a frame that is not JSON and prints the close
//   node ws_peer.js server         serves on 127.0.0.1 (prints "PORT <n>"),
//                                  greets, answers requests by "id", sends one
//                                  message over 32768 bytes on {"op":"big"}
'use strict';
const WebSocket = require('ws');

const say = (line) => process.stdout.write(line + '\n');

function client(url) {
  const ws = new WebSocket(url);
  let step = 0;
  ws.on('open', () => ws.send(JSON.stringify({ id: 1, topic: 'sub~update@engine.state' })));
  ws.on('message', (data) => {
    say('MSG ' + data.toString());
    step++;
    if (step === 2) ws.send('not json');
  });
  ws.on('close', (code, reason) => {
    say('CLOSE ' + code + ' ' + reason.toString());
    process.exit(0);
  });
  ws.on('error', (err) => {
    say('ERROR ' + err.message);
    process.exit(1);
  });
}

function server() {
  const wss = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0 });
  wss.on('listening', () => say('PORT ' + wss.address().port));
  wss.on('connection', (ws, req) => {
    say('HEADER ' + (req.headers['x-signature'] || ''));
    ws.send(JSON.stringify({ hello: 1 }));
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.op === 'big') ws.send(JSON.stringify({ big: 'x'.repeat(40000) }));
      else ws.send(JSON.stringify({ id: msg.id, echo: msg.op }));
    });
    ws.on('close', (code, reason) => {
      say('CLOSE ' + code + ' ' + reason.toString());
      process.exit(0);
    });
  });
}

if (process.argv[2] === 'client') client(process.argv[3]);
else if (process.argv[2] === 'server') server();
else process.exit(2);
