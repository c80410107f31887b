#!/bin/sh
# Certificates for NTS on loopback, made with openssl req in DIR: a test CA
# (ca.pem, ca.key), a server certificate it signs for "localhost" and
# 127.0.0.1 (server.pem, server.key), and a second CA that signed nothing
# here (other-ca.pem): the wrong trust anchor. P-256 keys, two days valid.
# A configuration of its own, so the certificates do not depend on the
# system's openssl.cnf: a CA that may sign only certificates, and a server
# certificate for TLS servers with the names the clients connect to.
#   make-test-certs.sh DIR
set -eu
dir=$1
cat >"$dir/openssl.cnf" <<'CONF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CONF
new_certificate() {
    openssl req -x509 -config "$dir/openssl.cnf" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -days 2 "$@"
}
new_certificate -extensions ca_ext -subj "/CN=Velnar Test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem"
new_certificate -extensions server_ext -subj "/CN=localhost" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -keyout "$dir/server.key" -out "$dir/server.pem"
new_certificate -extensions ca_ext -subj "/CN=Velnar Other CA" -keyout "$dir/other-ca.key" -out "$dir/other-ca.pem"
