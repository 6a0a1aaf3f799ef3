#!/bin/sh
# Makes the certificates, keys and PKCS#12 files the TLS tests use, in DIR:
#   ca.pem ca.key                 test root CA
#   server.pem server.key         "vpn.test" (also 127.0.0.1 and ::1), signed by the CA
#   server-chain.pem              server.pem followed by ca.pem
#   wrongname.pem wrongname.key   "wrong.example", signed by the CA
#   selfsigned.pem selfsigned.key "vpn.test", self-signed
#   otherca.pem otherca.key       a CA nobody trusts
#   unknownca.pem unknownca.key   "vpn.test", signed by the untrusted CA
#   clientca.pem clientca.key     CA of client certificates
#   client.pem client.key         a client certificate signed by clientca
#   client-rsa.pem client-rsa.key the same with an RSA key
#   client.p12 client-rsa.p12     key, certificate and clientca.pem, protected
#                                 with $QV_P12_PASS (32 lowercase hex digits)
# Usage: make_test_certs.sh DIR    (exits 77 when there is no openssl command)
set -eu
dir=${1:?usage: make_test_certs.sh DIR}
command -v openssl >/dev/null 2>&1 || { echo "no openssl command" >&2; exit 77; }
pass=${QV_P12_PASS:-0123456789abcdef0123456789abcdef}
days=30
mkdir -p "$dir"
cd "$dir"

key() { # file [rsa]
  if [ "${2:-ec}" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
  fi
}

ca() { # name cn
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/O=Quorvane Test/CN=$2" -days $days -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem" 2>/dev/null
}

leaf() { # name cn san issuer eku [rsa]
  key "$1.key" "${6:-ec}"
  openssl req -new -key "$1.key" -subj "/O=Quorvane Test/CN=$2" -out "$1.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n%s\n' \
    "$5" "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -days $days -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "QV Test Root CA"
ca otherca "QV Untrusted CA"
ca clientca "QV Client CA"
leaf server vpn.test "subjectAltName=DNS:vpn.test,IP:127.0.0.1,IP:::1" ca serverAuth
leaf wrongname wrong.example "subjectAltName=DNS:wrong.example" ca serverAuth
leaf unknownca vpn.test "subjectAltName=DNS:vpn.test,IP:127.0.0.1,IP:::1" otherca serverAuth
leaf client "qv test user" "subjectAltName=email:user@vpn.test" clientca clientAuth
leaf client-rsa "qv test user rsa" "subjectAltName=email:user@vpn.test" clientca clientAuth rsa
cat server.pem ca.pem > server-chain.pem

key selfsigned.key
openssl req -x509 -new -key selfsigned.key -subj "/O=Quorvane Test/CN=vpn.test" -days $days -sha256 \
  -addext "subjectAltName=DNS:vpn.test,IP:127.0.0.1,IP:::1" -out selfsigned.pem 2>/dev/null

openssl pkcs12 -export -inkey client.key -in client.pem -certfile clientca.pem \
  -passout "pass:$pass" -out client.p12 2>/dev/null
openssl pkcs12 -export -inkey client-rsa.key -in client-rsa.pem -certfile clientca.pem \
  -passout "pass:$pass" -out client-rsa.p12 2>/dev/null
rm -f ./*.srl
chmod 600 ./*.key ./*.p12
