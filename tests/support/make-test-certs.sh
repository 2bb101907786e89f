#!/usr/bin/env bash
# Makes a throw-away CA and server certificates for 127.0.0.1 in OUT, for the HTTPS tests:
#   ca.pem                  the test CA (trusted only through the client's test seam)
#   good.{pem,key}          signed by the CA, for IP 127.0.0.1, valid now
#   expired.{pem,key}       signed by the CA, for 127.0.0.1, valid only in 2020
#   wronghost.{pem,key}     signed by the CA, for another name only
#   untrusted.{pem,key}     self-signed, for 127.0.0.1
#
#   make-test-certs.sh OUT
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=Quillbox test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"

# sign NAME SAN [STARTDATE ENDDATE]
sign() {
    local name=$1 san=$2
    quiet openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" \
        -subj "/CN=$name"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" \
        >"$name.ext"
    if [ $# -eq 4 ]; then
        # openssl ca takes explicit dates; it wants a small database of its own.
        mkdir -p ca-db
        : >ca-db/index.txt
        printf '1000\n' >ca-db/serial
        cat >ca-db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
CNF
        quiet openssl ca -batch -config ca-db/ca.cnf -cert ca.pem -keyfile ca.key -in "$name.csr" \
            -out "$name.pem" -startdate "$3" -enddate "$4" -extfile "$name.ext" -notext
    else
        quiet openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
            -out "$name.pem" -days 2 -extfile "$name.ext"
    fi
}
sign good "IP:127.0.0.1"
sign wronghost "DNS:elsewhere.example"
sign expired "IP:127.0.0.1" 20200101000000Z 20200102000000Z
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout untrusted.key -out untrusted.pem -days 2 \
    -subj "/CN=untrusted" -addext "subjectAltName=IP:127.0.0.1"
