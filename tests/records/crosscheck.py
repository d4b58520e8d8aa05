"""Independent computations the records tests compare against (Debian's python3 with cbor2 and nacl).

  canon-hash FILE.cbor     -> "<recomputed v3 hash> <stored integrity hash>"
  canon-text FILE.json     -> v3 canonical text of a JSON document (without a top-level "integrity")
  verify PUBHEX MSG SIG    -> "good" or "bad" (SIG in base64url without padding)
  sign SEEDHEX MSG         -> "<pubhex> <sig base64url>"
  token SEEDHEX PAYLOAD    -> signed token of the payload text
"""
import base64
import hashlib
import json
import math
import sys


def canon(v):
    if isinstance(v, bool) or v is None or isinstance(v, (int, str)):
        return v
    if isinstance(v, float):
        if not math.isfinite(v):
            return None
        mantissa, exp = ('%.14e' % v).split('e')
        sign = exp[0]
        digits = exp[1:].lstrip('0') or '0'
        return mantissa + 'e' + sign + digits
    if isinstance(v, list):
        return [canon(x) for x in v]
    if isinstance(v, dict):
        return {k: canon(x) for k, x in v.items()}
    raise TypeError(type(v))


def canon_text(doc):
    doc = dict(doc)
    doc.pop('integrity', None)
    return json.dumps(canon(doc), indent=2, ensure_ascii=False, sort_keys=True) + '\n'


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip('=')


def unb64url(text):
    return base64.urlsafe_b64decode(text + '=' * (-len(text) % 4))


def main(argv):
    cmd = argv[1]
    if cmd == 'canon-hash':
        import cbor2
        with open(argv[2], 'rb') as f:
            doc = cbor2.load(f)
        digest = hashlib.sha256(canon_text(doc).encode('utf-8')).hexdigest()
        print(digest, doc.get('integrity', {}).get('hash', ''))
    elif cmd == 'canon-text':
        with open(argv[2], encoding='utf-8') as f:
            sys.stdout.write(canon_text(json.load(f)))
    elif cmd == 'verify':
        import nacl.exceptions
        import nacl.signing
        key = nacl.signing.VerifyKey(bytes.fromhex(argv[2]))
        try:
            key.verify(argv[3].encode(), unb64url(argv[4]))
            print('good')
        except nacl.exceptions.BadSignatureError:
            print('bad')
    elif cmd == 'sign':
        import nacl.signing
        key = nacl.signing.SigningKey(bytes.fromhex(argv[2]))
        print(key.verify_key.encode().hex(), b64url(key.sign(argv[3].encode()).signature))
    elif cmd == 'token':
        import nacl.signing
        key = nacl.signing.SigningKey(bytes.fromhex(argv[2]))
        payload = b64url(argv[3].encode())
        print(payload + '.' + b64url(key.sign(payload.encode()).signature))
    else:
        raise SystemExit('unknown command ' + cmd)


if __name__ == '__main__':
    main(sys.argv)
