"""Independent reading of a QR submission link (Debian's python3 with nacl).

  decode LINK RELAY [SEEDHEX]  -> JSON object of the record's fields; "signature" is "absent",
                                  "good" or "bad" (checked with the public key of SEEDHEX over the
                                  first 58 bytes), "key_id_matches" compares the key id with the
                                  first 8 bytes of SHA-256 of that public key's lower-case hex text
"""
import base64
import hashlib
import json
import struct
import sys


def main(argv):
    if argv[1] != 'decode':
        raise SystemExit('unknown command ' + argv[1])
    link, relay = argv[2], argv[3]
    prefix = relay + '/S/'
    if not link.startswith(prefix):
        raise SystemExit('link does not begin with ' + prefix)
    text = link[len(prefix):]
    raw = base64.b32decode(text + '=' * (-len(text) % 8))
    out = {'length': len(raw), 'chars': len(text)}
    out['format'], out['verdict'] = raw[0], raw[1]
    out['machine_id'] = raw[2:18].hex()
    out['run_hash'] = raw[18:34].hex()
    out['unix_time'] = struct.unpack('>I', raw[34:38])[0]
    out['nonce'] = raw[38:54].hex()
    out['reserved'] = struct.unpack('>I', raw[54:58])[0]
    out['signature'] = 'absent'
    if len(raw) == 130 and len(argv) > 4:
        import nacl.exceptions
        import nacl.signing
        verify_key = nacl.signing.SigningKey(bytes.fromhex(argv[4])).verify_key
        out['key_id_matches'] = raw[58:66] == hashlib.sha256(verify_key.encode().hex().encode()).digest()[:8]
        try:
            verify_key.verify(raw[:58], raw[66:130])
            out['signature'] = 'good'
        except nacl.exceptions.BadSignatureError:
            out['signature'] = 'bad'
    print(json.dumps(out, sort_keys=True))


if __name__ == '__main__':
    main(sys.argv)
