#!/usr/bin/env python3
"""Drives Debian's telnet client in a pty against the console on 127.0.0.1, as a person would:
three printf commands, each checked in what the client shows, then Ctrl-C, after which the
console must close the connection. The client reaches the console through a relay on RELAY_PORT
that keeps what the client sends, so that each mode is checked to send what it is meant to.

usage: telnet_session.py MODE PORT RELAY_PORT
  line        telnet 127.0.0.1 RELAY_PORT: the client's default mode, no negotiation at connect
  negotiated  telnet -- 127.0.0.1 -RELAY_PORT: a leading '-' makes the client negotiate as it
              does on port 23 (its options at connect)
  character   "mode character" typed at the telnet> prompt first; the console refuses it
  kept        "mode character", and the relay withholds the console's answers to option
              requests, so that the client stays in character mode (Enter as CR NUL, Ctrl-C as a
              0x03 byte), as it does against a server that never answers
Exit 0 when every command ran and Ctrl-C closed the session, 77 when there is no telnet client,
1 otherwise, with the client's screen."""
import os, pty, re, select, shutil, signal, socket, sys, threading, time

WAIT = 20.0


PORT23_OPTIONS = bytes.fromhex('fffd26fffb26fffd03fffb18fffb1ffffb20fffb21fffb22fffb27fffd05')
MODE_CHARACTER = bytes.fromhex('fffd03fffd01')
INTERRUPT = bytes.fromhex('fff4fffd06')
sent = bytearray()  # by the client


def relay(listen_port, console_port, withhold):
    """Forwards both ways, keeping what the client sends; with withhold, drops IAC WONT/DONT
    <option> going to the client."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(('127.0.0.1', listen_port))
    srv.listen(1)

    def run():
        client, _ = srv.accept()
        console = socket.create_connection(('127.0.0.1', console_port))
        state = [0]  # 0 text, 1 after IAC, 2 after IAC WONT/DONT

        def strip(data):
            out = bytearray()
            for b in data:
                if state[0] == 0:
                    if b == 0xFF: state[0] = 1
                    else: out.append(b)
                elif state[0] == 1:
                    if b in (0xFC, 0xFE): state[0] = 2
                    else:
                        out += bytes([0xFF, b]); state[0] = 0
                else:
                    state[0] = 0
            return bytes(out)

        socks = [client, console]
        while True:
            ready, _, _ = select.select(socks, [], [])
            for s in ready:
                data = s.recv(4096)
                if not data:
                    for t in socks: t.close()
                    return
                if s is console:
                    client.sendall(strip(data) if withhold else data)
                else:
                    sent.extend(data)
                    console.sendall(data)

    threading.Thread(target=run, daemon=True).start()
    return srv


class Session:
    def __init__(self, args):
        self.screen = b''
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ['TERM'] = 'dumb'
            os.execvp(args[0], args)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], max(0.0, min(0.05, end - time.monotonic())))
            if not r: continue
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                return False
            if not data: return False
            self.screen += data
        return True

    def wait_for(self, text, since=0):
        return self.wait_match(re.compile(re.escape(text)), since)

    def wait_match(self, pattern, since=0):
        end = time.monotonic() + WAIT
        while not pattern.search(self.screen, since):
            if time.monotonic() > end or not self.pump(0.05):
                return pattern.search(self.screen, since) is not None
        return True

    def type(self, data):
        os.write(self.fd, data)

    def ended(self):
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid: return True
            self.pump(0.05)
        return False

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except OSError:
            pass


def fail(session, why):
    print('FAILED: ' + why)
    print('screen: ' + repr(session.screen))
    session.kill()
    sys.exit(1)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    telnet = shutil.which('telnet')
    if telnet is None:
        print('no telnet client')
        sys.exit(77)
    target = int(sys.argv[3])
    relay(target, port, mode == 'kept')
    if mode == 'negotiated':
        args = [telnet, '--', '127.0.0.1', '-%d' % target]
    else:
        args = [telnet, '127.0.0.1', str(target)]
    s = Session(args)
    if not s.wait_for(b"Welcome to ORV remote. Try 'help'. Close with 'close'."):
        fail(s, 'no greeting')
    if mode in ('character', 'kept'):
        s.type(b'\x1d')
        if not s.wait_for(b'telnet> '): fail(s, 'no telnet> prompt')
        at = len(s.screen)
        s.type(b'mode character\r')
        if not s.wait_for(b'\n', at): fail(s, 'mode character not taken')
        s.pump(0.5)  # the console's answers, if any reach the client, come back
    for i in range(1, 4):
        token = ('%s-%d' % (mode, i)).encode()
        at = len(s.screen)
        s.type(b'printf ' + token + b'\r')
        # The console's line, at the start of a line or after the zero byte that ends the one
        # before; a local echo shows the token after "printf ".
        line = re.compile(b'[\n\0]' + re.escape(token) + b'\r\n')
        if not s.wait_match(line, max(0, at - 1)): fail(s, 'command %d did not run' % i)
    s.type(b'\x03')
    if not s.wait_for(b'Connection closed by foreign host.'): fail(s, 'Ctrl-C did not close the session')
    if not s.ended(): fail(s, 'telnet did not end')
    # What the client sent in this mode.
    expect = {
        'line': (b'printf line-1\r\n', INTERRUPT),
        'negotiated': (PORT23_OPTIONS, b'printf negotiated-1\r\n', INTERRUPT),
        'character': (MODE_CHARACTER, b'printf character-1\r\n', INTERRUPT),
        'kept': (MODE_CHARACTER, b'printf kept-1\r\0', b'printf kept-3\r\0\x03'),
    }[mode]
    if mode in ('line', 'negotiated') and not bytes(sent).startswith(expect[0]):
        fail(s, 'the client sent %r first' % bytes(sent))
    for piece in expect:
        if piece not in sent: fail(s, 'the client did not send %r: %r' % (piece, bytes(sent)))
    print('ok: ' + repr(s.screen))


if __name__ == '__main__':
    main()
