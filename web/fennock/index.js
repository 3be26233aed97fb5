// Fennock's page: a terminal that shows the lines the server sends over its event WebSocket.
"use strict";

let term = null;
const fitAddon = new FitAddon.FitAddon();

function showConnected(connected) {
  $("#greenLed").toggle(connected);
  $("#greyLed").toggle(!connected);
}

function connect() {
  const scheme = location.protocol.startsWith("https") ? "wss" : "ws";
  const port = location.port ? ":" + location.port : "";
  const socket = new WebSocket(scheme + "://" + location.hostname + port + "/fennock/");
  socket.onopen = () => showConnected(true);
  socket.onmessage = (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (typeof message.name === "string") $("#instancename").text("Fennock - " + message.name);
    if (message.action === "line") term.write(String(message.line) + "\r\n");
  };
  socket.onclose = () => {
    showConnected(false);
    console.log("WebSocket connection closed");
    setTimeout(connect, 10000);
  };
}

$(() => {
  term = new Terminal({ cursorBlink: false, scrollback: 200, fontSize: 12 });
  term.open(document.getElementById("terminal"));
  term.loadAddon(fitAddon);
  fitAddon.fit();
  $(window).on("resize", () => fitAddon.fit());
  connect();
});
