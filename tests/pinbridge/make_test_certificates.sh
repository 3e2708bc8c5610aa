#!/bin/sh
# The certificates of the TLS tests and of the bridge benchmark, made in
# the current directory: see tests/pinbridge/tls_support.h for what each is.
# Debian 12's openssl 3.0 has no -not_before for "openssl x509 -req": the
# expired certificate is made by "openssl ca", which takes dates of the
# past.
set -eu
cat > ext.cnf <<'END'
[server]
subjectAltName = IP:127.0.0.1, DNS:localhost
[operator]
1.3.6.1.4.1.50316.802.1 = ASN1:UTF8String:Operator
[observer]
1.3.6.1.4.1.50316.802.1 = ASN1:UTF8String:Observer
[norole]
basicConstraints = CA:FALSE
END
cat > ca.cnf <<'END'
[ca]
default_ca = past
[past]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
END
: > index.txt
echo 01 > serial
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
authority() { key "$1"; openssl req -x509 -new -key "$1.key" -subj "/CN=$1 CA" -days 30 -out "$1.pem"; }
signed() {
    key "$1"
    openssl req -new -key "$1.key" -subj "/O=Valdor tests/CN=$1" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
        -extfile ext.cnf -extensions "$3" -out "$1.pem"
}
authority ca
authority other
signed server ca server
signed operator ca operator
signed observer ca observer
signed norole ca norole
signed stranger other operator
key expired
openssl req -new -key expired.key -subj "/O=Valdor tests/CN=expired" -out expired.csr
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
    -startdate 20200101000000Z -enddate 20200201000000Z -extfile ext.cnf -extensions operator -notext
key revoked
openssl req -new -key revoked.key -subj "/O=Valdor tests/CN=revoked" -out revoked.csr
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in revoked.csr -out revoked.pem \
    -days 30 -extfile ext.cnf -extensions operator -notext
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crldays 30 -out crl.pem
