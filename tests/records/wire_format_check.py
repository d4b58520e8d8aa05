"""A verifier of run records and a decoder of submission codes written from docs/wire_format.md
alone (Debian's python3 with cbor2 and nacl); the layout of the code is read from the page itself.

  example PAGE                 -> {"document", "canonical", "hash"} of the page's example, after
                                  checking that the page's canonical text and hash follow its rules
  verify PAGE FILE AUTHORITY   -> {"verdict": intact|tampered|unverifiable, "why", "hash",
                                   "signature": none|good|bad|unknown-authority}
  qr PAGE LINK RELAY FILE      -> the fields of the code in LINK (hex), "signed" and "check"
                                  (good|bad|none) against the installation key of FILE's certificate
  mutate FILE OUT KIND         -> OUT: FILE changed one way (the test's cases, not the page's)
"""
import base64
import hashlib
import io
import json
import math
import re
import struct
import sys

import cbor2
import nacl.exceptions
import nacl.signing

CANONICAL_FLOAT = re.compile(r'-?[0-9]\.[0-9]{14}e[+-][0-9]+')
SEAL_MEMBERS = {'canonical_algo', 'hash', 'hash_algo', 'part_sha256', 'prev_hash', 'signature'}


class Refused(Exception):
    pass


def block_after(page, marker):
    """The fenced block that follows an HTML comment marker of the page."""
    at = page.index('<!-- %s -->' % marker)
    start = page.index('```', at)
    start = page.index('\n', start) + 1
    return page[start:page.index('```', start)]


def table_after(page, marker):
    at = page.index('<!-- %s -->' % marker)
    rows = []
    for line in page[at:].split('\n')[1:]:
        if not line.startswith('|'):
            break
        cells = [c.strip() for c in line.strip('|').split('|')]
        rows.append(cells)
    header, body = rows[0], rows[2:]
    return [dict(zip(header, row)) for row in body]


# --- the record -------------------------------------------------------------------------------

def refuse_tag(decoder, tag):
    raise Refused('a tag')


def check_item(value, where='the top'):
    """What the page's readers refuse: byte strings, integers below -2^63 (the decoder itself
    reads every CBOR integer exactly)."""
    stack = [(value, where)]
    while stack:
        v, at = stack.pop()
        if isinstance(v, (bytes, bytearray)):
            raise Refused('a byte string at ' + at)
        if isinstance(v, bool):
            continue
        if isinstance(v, int) and not -2**63 <= v <= 2**64 - 1:
            raise Refused('an integer %d at %s' % (v, at))
        if isinstance(v, dict):
            for k, x in v.items():
                if not isinstance(k, str):
                    raise Refused('a key that is no text at ' + at)
                stack.append((x, at + '/' + k))
        elif isinstance(v, list):
            stack.extend((x, '%s/%d' % (at, i)) for i, x in enumerate(v))


def read_record(path):
    with open(path, 'rb') as f:
        data = f.read()
    stream = io.BytesIO(data)
    doc = cbor2.CBORDecoder(stream, tag_hook=refuse_tag).decode()
    if stream.tell() != len(data):
        raise Refused('bytes after the item')
    if not isinstance(doc, dict):
        raise Refused('not a map')
    check_item(doc)
    return doc


def canonical_float(x):
    mantissa, exponent = ('%.14e' % x).split('e')
    return mantissa + 'e' + exponent[0] + (exponent[1:].lstrip('0') or '0')


def canonical_value(v):
    if isinstance(v, float):
        return canonical_float(v) if math.isfinite(v) else None
    if isinstance(v, dict):
        return {k: canonical_value(x) for k, x in v.items()}
    if isinstance(v, list):
        return [canonical_value(x) for x in v]
    return v


def canonical_text(doc):
    body = {k: v for k, v in doc.items() if k != 'integrity'}
    return json.dumps(canonical_value(body), indent=2, sort_keys=True, ensure_ascii=False) + '\n'


def canonical_hash(doc):
    return hashlib.sha256(canonical_text(doc).encode('utf-8')).hexdigest()


# --- signatures --------------------------------------------------------------------------------

def unb64url(text):
    if not re.fullmatch(r'[A-Za-z0-9_-]*', text):
        raise ValueError('not base64url')
    return base64.urlsafe_b64decode(text + '=' * (-len(text) % 4))


def verified(public_hex, message, signature):
    try:
        nacl.signing.VerifyKey(bytes.fromhex(public_hex)).verify(message, signature)
        return True
    except (nacl.exceptions.BadSignatureError, ValueError, TypeError):
        return False


def token_key_id(public_hex):
    """The first key-id rule: SHA-256 of the raw key bytes, first 16 hex digits."""
    return hashlib.sha256(bytes.fromhex(public_hex)).hexdigest()[:16]


def code_key_id(public_hex):
    """The second key-id rule: SHA-256 of the key's lower-case hex text, first 8 bytes."""
    return hashlib.sha256(public_hex.lower().encode('ascii')).digest()[:8]


def certificate_key(cert, authority):
    """The installation key a report certificate vouches for; None when it does not verify, and
    'unknown-authority' when it names another authority than the one given."""
    if '.' not in cert:
        return None
    payload_text, signature_text = cert.split('.', 1)
    try:
        payload = json.loads(unb64url(payload_text))
        signature = unb64url(signature_text)
    except (ValueError, UnicodeDecodeError):
        return None
    if not isinstance(payload, dict):
        return None
    if 'key_id' in payload and payload['key_id'] != token_key_id(authority):
        return 'unknown-authority'
    if not verified(authority, payload_text.encode('ascii'), signature):
        return None
    inst_pub = payload.get('inst_pub')
    if payload.get('kind') != 'cert' or not isinstance(inst_pub, str) or len(inst_pub) != 64:
        return None
    return inst_pub


def verify(path, authority):
    try:
        doc = read_record(path)
    except (Refused, cbor2.CBORDecodeError) as e:
        return {'verdict': 'unverifiable', 'why': str(e)}
    seal = doc.get('integrity')
    if not isinstance(seal, dict) or not isinstance(seal.get('hash'), str) or not seal['hash']:
        return {'verdict': 'unverifiable', 'why': 'no seal'}
    unknown = sorted(set(seal) - SEAL_MEMBERS)
    if unknown:
        return {'verdict': 'unverifiable', 'why': 'integrity member ' + unknown[0]}
    if seal.get('hash_algo') != 'sha256':
        return {'verdict': 'unverifiable', 'why': 'hash_algo'}
    signature = seal.get('signature')
    if isinstance(signature, dict) and signature.get('alg') != 'ed25519':
        return {'verdict': 'unverifiable', 'why': 'signature alg'}
    if seal.get('canonical_algo', 'xk-canon-3') != 'xk-canon-3':
        return {'verdict': 'unverifiable', 'why': 'canonical form'}
    recomputed = canonical_hash(doc)
    if recomputed != seal['hash']:
        return {'verdict': 'tampered', 'hash': recomputed}
    answer = {'verdict': 'intact', 'hash': recomputed, 'signature': 'none'}
    if not isinstance(signature, dict):
        return answer
    key = certificate_key(signature.get('cert', ''), authority)
    if key == 'unknown-authority':
        answer['signature'] = key
        return answer
    try:
        sig = unb64url(signature.get('sig', ''))
    except ValueError:
        sig = b''
    good = key is not None and len(sig) == 64 and verified(key, seal['hash'].encode('ascii'), sig)
    answer['signature'] = 'good' if good else 'bad'
    return answer


# --- the submission code -----------------------------------------------------------------------

def unbase32(text):
    return base64.b32decode(text + '=' * (-len(text) % 8))


def decode_code(page, link, relay, record_path):
    prefix = relay.upper() + '/S/'
    if not link.startswith(prefix):
        raise SystemExit('the link does not start with ' + prefix)
    data = unbase32(link[len(prefix):])
    layout = table_after(page, 'qr-layout')
    fields = {}
    signed_from = None
    for row in layout:
        offset, width, name = int(row['offset']), int(row['width']), row['field']
        if name == 'key_id':
            signed_from = offset
        if offset + width > len(data):
            continue
        raw = data[offset:offset + width]
        fields[name] = int.from_bytes(raw, 'big') if width in (1, 4) else raw.hex()
    fields['length'] = len(data)
    fields['signed'] = len(data) == signed_from + 8 + 64
    fields['check'] = 'none'
    if fields['signed']:
        cert = read_record(record_path)['integrity']['signature']['cert']
        inst_pub = json.loads(unb64url(cert.split('.', 1)[0]))['inst_pub']
        good = (bytes.fromhex(fields['key_id']) == code_key_id(inst_pub) and
                verified(inst_pub, data[:signed_from], bytes.fromhex(fields['signature'])))
        fields['check'] = 'good' if good else 'bad'
    return fields


# --- the test's changes to a record ------------------------------------------------------------

def first_float(v):
    stack = [v]
    while stack:
        x = stack.pop()
        if isinstance(x, dict):
            for k in sorted(x):
                if isinstance(x[k], float) and math.isfinite(x[k]) and x[k] != 0:
                    return x, k
                stack.append(x[k])
        elif isinstance(x, list):
            stack.extend(x)
    raise SystemExit('the record holds no float')


def mutate(path, out, kind):
    with open(path, 'rb') as f:
        doc = cbor2.load(f)
    if kind == 'none':
        pass
    elif kind == 'keys-reversed':
        def reverse(v):
            if isinstance(v, dict):
                return {k: reverse(v[k]) for k in reversed(list(v))}
            if isinstance(v, list):
                return [reverse(x) for x in v]
            return v
        doc = reverse(doc)
    elif kind == 'float-beyond-15-digits' or kind == 'float-in-15th-digit':
        holder, key = first_float(doc)
        x = holder[key]
        y = math.nextafter(x, math.inf)
        if kind == 'float-in-15th-digit':
            while canonical_float(y) == canonical_float(x):
                y = math.nextafter(y, math.inf)
        elif canonical_float(y) != canonical_float(x):
            y = math.nextafter(x, -math.inf)
        holder[key] = y
    elif kind == 'text':
        doc['run']['verdict'] = doc['run'].get('verdict', '') + '!'
    elif kind == 'integer-minus-2-64':
        doc['run']['generated_at_unix_ms'] -= 2**64
    elif kind == 'md5':
        doc['integrity']['hash_algo'] = 'md5'
    elif kind == 'unknown-member':
        doc['integrity']['note'] = 'trust me'
    elif kind == 'signature-swapped':
        sig = doc['integrity']['signature']['sig']
        doc['integrity']['signature']['sig'] = ('B' if sig[0] == 'A' else 'A') + sig[1:]
    else:
        raise SystemExit('unknown change ' + kind)
    with open(out, 'wb') as f:
        cbor2.dump(doc, f)


def main(argv):
    cmd = argv[1]
    if cmd == 'mutate':
        mutate(argv[2], argv[3], argv[4])
        return 0
    with open(argv[2], encoding='utf-8') as f:
        page = f.read()
    if cmd == 'example':
        document = json.loads(block_after(page, 'example-document'))
        canonical = block_after(page, 'example-canonical')
        stated = block_after(page, 'example-hash').strip()
        if canonical_text(document) != canonical:
            raise SystemExit('the example canonical text does not follow the rules')
        if canonical_hash(document) != stated:
            raise SystemExit('the example hash is not the SHA-256 of its canonical text')
        print(json.dumps({'document': document, 'canonical': canonical, 'hash': stated}, ensure_ascii=False))
    elif cmd == 'verify':
        print(json.dumps(verify(argv[3], argv[4])))
    elif cmd == 'qr':
        print(json.dumps(decode_code(page, argv[3], argv[4], argv[5])))
    else:
        raise SystemExit('unknown command ' + cmd)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
