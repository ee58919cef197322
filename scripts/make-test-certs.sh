#!/usr/bin/env bash
# Makes a throw-away certificate authority and certificates signed by it, for trying TLS on
# this machine and for the tests, which run it into a temporary folder of their own. Every
# key is ECDSA P-256 and unencrypted (except server-enc.key), made afresh on each run: none
# of it is ever trusted beyond the folder it is written to, and none of it is committed.
#
#   scripts/make-test-certs.sh DIR [DAYS]
#
# writes into DIR (made when missing; DAYS, default 30, is how long the good ones last):
#   ca.pem, ca.key               the test CA ("Vornet Test CA")
#   server.pem, server.key       localhost and 127.0.0.1, signed by the CA
#   chain.pem, chain.key         localhost and 127.0.0.1, signed by an intermediate CA;
#                                chain.pem holds the certificate and then the intermediate
#   expired.pem, expired.key     localhost and 127.0.0.1, valid in January 2020 only
#   wrong-host.pem, .key         wrong.example only, signed by the CA
#   self-signed.pem, .key        localhost and 127.0.0.1, signed by itself
#   client.pem, client.key       a client certificate ("Test Client"), signed by the CA
#   other-ca.pem                 a second CA that signed nothing here
#   server-enc.key               server.key encrypted with the password "test-password"
#   server.spki                  base64 SHA-256 of server.key's public key, for Chromium's
#                                --ignore-certificate-errors-spki-list
#
# To trust the CA in a client: curl --cacert DIR/ca.pem, or SSL_CERT_FILE=DIR/ca.pem for
# programs on OpenSSL's default store.
set -euo pipefail

dir=${1:?usage: make-test-certs.sh DIR [DAYS]}
days=${2:-30}
mkdir -p "$dir"
cd "$dir"
umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A new P-256 key in $1.
new_key() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

# The extensions of a certificate, by its use: server (names in $2), client, or ca.
extensions() {
    case $1 in
    server)
        printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n'
        printf 'extendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$2"
        ;;
    client)
        printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n'
        printf 'extendedKeyUsage=clientAuth\n'
        ;;
    ca)
        printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n'
        printf 'subjectKeyIdentifier=hash\n'
        ;;
    esac
}

# A self-signed CA certificate: $1 the base name, $2 the common name.
make_ca() {
    new_key "$1.key"
    extensions ca >"$work/$1.ext"
    openssl req -new -x509 -key "$1.key" -subj "/CN=$2" -days "$days" -sha256 \
        -extensions v3 -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n'; cat "$work/$1.ext") \
        -out "$1.pem"
}

# A certificate signed by a CA: $1 base name, $2 common name, $3 use, $4 names (server),
# $5 the signing CA's base name.
make_signed() {
    new_key "$1.key"
    openssl req -new -key "$1.key" -subj "/CN=$2" -out "$work/$1.csr"
    extensions "$3" "$4" >"$work/$1.ext"
    openssl x509 -req -in "$work/$1.csr" -CA "$5.pem" -CAkey "$5.key" -CAcreateserial \
        -CAserial "$work/$5.srl" -days "$days" -sha256 -extfile "$work/$1.ext" -out "$1.pem" \
        2>/dev/null
}

local_names='DNS:localhost,IP:127.0.0.1'

make_ca ca "Vornet Test CA"
make_ca other-ca "Vornet Other Test CA"
make_signed server localhost server "$local_names" ca
make_signed wrong-host wrong.example server DNS:wrong.example ca
make_signed client "Test Client" client "" ca

# An intermediate CA under the test CA, and a server certificate it signed.
new_key intermediate.key
openssl req -new -key intermediate.key -subj "/CN=Vornet Test Intermediate CA" \
    -out "$work/intermediate.csr"
extensions ca >"$work/intermediate.ext"
openssl x509 -req -in "$work/intermediate.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -CAserial "$work/ca.srl" -days "$days" -sha256 -extfile "$work/intermediate.ext" \
    -out intermediate.pem 2>/dev/null
make_signed chain localhost server "$local_names" intermediate
cat intermediate.pem >>chain.pem
rm -f intermediate.key intermediate.pem

# Self-signed, for the host names a client would check.
new_key self-signed.key
extensions server "$local_names" >"$work/self.ext"
openssl req -new -x509 -key self-signed.key -subj /CN=localhost -days "$days" -sha256 \
    -extensions v3 -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n'; cat "$work/self.ext") \
    -out self-signed.pem

# Expired: `openssl ca` is the tool that sets both dates of a certificate.
new_key expired.key
openssl req -new -key expired.key -subj /CN=localhost -out "$work/expired.csr"
mkdir -p "$work/ca/new"
: >"$work/ca/index.txt"
echo 1000 >"$work/ca/serial"
cat >"$work/ca.cnf" <<EOF
[ca]
default_ca = test
[test]
database = $work/ca/index.txt
new_certs_dir = $work/ca/new
serial = $work/ca/serial
default_md = sha256
policy = any
[any]
commonName = supplied
[ext]
$(extensions server "$local_names")
EOF
openssl ca -batch -config "$work/ca.cnf" -cert ca.pem -keyfile ca.key -in "$work/expired.csr" \
    -startdate 20200101000000Z -enddate 20200201000000Z -extensions ext -notext \
    -out expired.pem 2>/dev/null

openssl pkey -in server.key -aes256 -passout pass:test-password -out server-enc.key
openssl pkey -in server.key -pubout -outform der 2>/dev/null | openssl dgst -sha256 -binary |
    openssl base64 >server.spki
rm -f other-ca.key
chmod 644 ./*.pem server.spki
echo "test certificates in $(pwd)"
