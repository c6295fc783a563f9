"""nginx (Debian's nginx-light) as an HTTPS server: serves a directory of files over TLS
(HTTP/2 and HTTP/1.1) with one certificate, on 127.0.0.1 and a given port (443 by
default, inside the test's network namespace), as a single foreground process stopped
by its pid when the test ends, also on failure. Its configuration, temporary
directories and error log live in a directory of the test's own.

    peer = nginx_peer.start(test, root, cert, key)          # https://NAME/ -> root
    peer.port, peer.error_log

`server_extra` is further configuration of the server block (a fixed answer's
location, say).
"""
import os
import tempfile

from harness import start_peer

NGINX = "/usr/sbin/nginx"


class Nginx:
    def __init__(self, port, directory):
        self.port = port
        self.directory = directory
        self.error_log = os.path.join(directory, "error.log")


def start(test, root, cert, key, port=443, host="127.0.0.1", server_extra=""):
    directory = tempfile.mkdtemp(prefix="nginx-")
    temp = {name: os.path.join(directory, name) for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi")}
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off;
master_process off;
pid {directory}/nginx.pid;
error_log {directory}/error.log notice;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {temp["body"]};
  proxy_temp_path {temp["proxy"]};
  fastcgi_temp_path {temp["fastcgi"]};
  uwsgi_temp_path {temp["uwsgi"]};
  scgi_temp_path {temp["scgi"]};
  default_type application/octet-stream;
  sendfile on;
  server {{
    listen {host}:{port} ssl http2;
    server_name _;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {root};
    {server_extra}
  }}
}}
""")
    start_peer(test, [NGINX, "-c", conf, "-p", directory, "-e", os.path.join(directory, "error.log")],
               port, host=host, cwd=directory)
    return Nginx(port, directory)
