"""A small SMTP server for tests: keeps every message it is given as a file.

Usage: smtp_sink.py PORT FOLDER USER PASSWORD
Offers AUTH PLAIN and accepts only USER/PASSWORD; each message is written to
FOLDER/<n>.eml after a first line "MAIL FROM:<…> RCPT TO:<…>".
"""
import base64
import os
import socketserver
import sys

PORT, FOLDER, USER, PASSWORD = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
count = 0


class Session(socketserver.StreamRequestHandler):
    def reply(self, line):
        self.wfile.write((line + "\r\n").encode())

    def handle(self):
        global count
        self.reply("220 sink ready")
        sender, recipients, authed = "", [], False
        while True:
            line = self.rfile.readline()
            if not line:
                return
            command = line.decode("utf-8", "replace").rstrip("\r\n")
            verb = command.split(" ", 1)[0].upper()
            if verb in ("EHLO", "HELO"):
                self.reply("250-sink")
                self.reply("250-8BITMIME")
                self.reply("250 AUTH PLAIN")
            elif verb == "AUTH":
                parts = command.split(" ")
                token = parts[2] if len(parts) > 2 else ""
                if not token:
                    self.reply("334 ")
                    token = self.rfile.readline().decode().strip()
                fields = base64.b64decode(token + "==").split(b"\0")
                authed = fields[1:] == [USER.encode(), PASSWORD.encode()]
                self.reply("235 accepted" if authed else "535 authentication failed")
            elif verb == "MAIL":
                if not authed:
                    self.reply("530 authentication required")
                    continue
                sender, recipients = command[10:], []
                self.reply("250 ok")
            elif verb == "RCPT":
                recipients.append(command[8:])
                self.reply("250 ok")
            elif verb == "DATA":
                self.reply("354 go on")
                body = b""
                while True:
                    piece = self.rfile.readline()
                    if not piece or piece == b".\r\n":
                        break
                    body += piece[1:] if piece.startswith(b"..") else piece
                count += 1
                path = os.path.join(FOLDER, "%d.eml" % count)
                with open(path + ".part", "wb") as out:
                    out.write(("MAIL FROM:%s RCPT TO:%s\r\n" % (sender, ",".join(recipients))).encode())
                    out.write(body)
                os.rename(path + ".part", path)
                self.reply("250 kept")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("250 ok")


socketserver.ThreadingTCPServer.allow_reuse_address = True
with socketserver.ThreadingTCPServer(("127.0.0.1", PORT), Session) as server:
    server.serve_forever()
