"""Writes and reads KDBX files with pykeepass, for the interoperability tests.

  make FILE PASSWORD KDF CIPHER   KDF: argon2d | argon2id, CIPHER: aes256 | chacha20
  dump FILE PASSWORD              prints the vault as JSON
  edit FILE PASSWORD TITLE FIELD VALUE   changes one field of an entry and saves
  newer FILE PASSWORD             gives the first group and entry KDBX 4.1's own
                                  elements (Tags, PreviousParentGroup, QualityCheck)
                                  and saves in the file's own version
  newer-dump FILE PASSWORD        prints those elements' texts as JSON

Small Argon2 parameters keep the tests fast; the 64-bit I and M entries of
pykeepass's template are kept as they are.
"""
import base64
import json
import os
import sys

from pykeepass import PyKeePass, create_database

KDF_UUIDS = {
    'argon2d': b'\xefcm\xdf\x8c)DK\x91\xf7\xa9\xa4\x03\xe3\n\x0c',
    'argon2id': b'\x9e)\x8b\x19V\xdbGs\xb2=\xfc>\xc6\xf0\xa1\xe6',
}


def make(path, password, kdf, cipher):
    kp = create_database(path, password=password)
    header = kp.kdbx.header
    dyn = header.value.dynamic_header
    params = dyn.kdf_parameters.data.dict
    params['$UUID'].value = KDF_UUIDS[kdf]
    params['M'].value = 1024 * 1024
    params['I'].value = 2
    params['P'].value = 2
    if cipher == 'chacha20':
        dyn.cipher_id.data = 'chacha20'
        dyn.encryption_iv.data = os.urandom(12)
    del header['data']  # rebuild the header from the changed values

    work = kp.add_group(kp.root_group, 'Work')
    home = kp.add_group(kp.root_group, '家庭')
    nested = kp.add_group(home, 'Nested')
    mail = kp.add_entry(work, 'Mail', 'alice', 'pä$$wörd', url='https://mail.example.org', notes='line 1\nline 2\tx')
    mail.set_custom_property('Extra Field', 'extra value')
    mail.set_custom_property('Recovery', 'r3c0v3ry')
    mail.add_attachment(kp.add_binary(b'attachment bytes \x00\x01\x02', protected=True), 'key.bin')
    mail.save_history()
    mail.password = 'newer-pass'
    mail.save_history()
    mail.password = 'newest-pass'
    kp.add_entry(home, '路由器', 'admin', '密码123', url='192.0.2.1')
    kp.add_entry(nested, 'Deep', 'deep-user', 'deep-pass')
    kp.add_entry(kp.root_group, 'At Root', 'root-user', 'root-pass')
    kp.save()


def entry_json(e):
    return {
        'uuid': base64.b64encode(e.uuid.bytes).decode(),
        'title': e.title or '',
        'userName': e.username or '',
        'password': e.password or '',
        'url': e.url or '',
        'notes': e.notes or '',
        'group': e.group.name or '',
        'custom': e.custom_properties,
        'attachments': {a.filename: base64.b64encode(a.data).decode() for a in e.attachments},
        'history': [h.password or '' for h in e.history],
    }


def dump(path, password):
    kp = PyKeePass(path, password=password)
    dyn = kp.kdbx.header.value.dynamic_header
    out = {
        'version': '%d.%d' % kp.version,
        'cipher': kp.encryption_algorithm,
        'kdf': kp.kdf_algorithm,
        'name': kp.tree.findtext('Meta/DatabaseName') or '',
        'root': kp.root_group.name,
        'groups': [g.name for g in kp.root_group.subgroups],
        'entries': [entry_json(e) for e in kp.entries],
    }
    if kp.version[0] == 4:
        out['kdfParams'] = {k: v.value for k, v in dyn.kdf_parameters.data.dict.items() if k in ('I', 'M', 'P', 'V')}
    json.dump(out, sys.stdout, ensure_ascii=False)


def edit(path, password, title, field, value):
    kp = PyKeePass(path, password=password)
    e = kp.find_entries(title=title, first=True)
    setattr(e, field, value)
    kp.save()


NEWER = {
    'Group': [('Tags', 'a;b'), ('PreviousParentGroup', None)],
    'Entry': [('QualityCheck', 'False'), ('PreviousParentGroup', None)],
}


def _first(kp, tag):
    """The first group below the root, or that group's first entry."""
    return kp.tree.find('Root/Group/Group' if tag == 'Group' else 'Root/Group/Group/Entry')


def newer(path, password):
    from lxml import etree
    kp = PyKeePass(path, password=password)
    root_uuid = kp.tree.findtext('Root/Group/UUID')
    for tag, elements in NEWER.items():
        el = _first(kp, tag)
        times = el.find('Times')
        for name, text in elements:
            child = etree.Element(name)
            child.text = root_uuid if text is None else text
            times.addprevious(child)
    kp.save()


def newer_dump(path, password):
    kp = PyKeePass(path, password=password)
    out = {'version': '%d.%d' % kp.version}
    for tag, elements in NEWER.items():
        el = _first(kp, tag)
        out[tag] = {name: el.findtext(name) for name, _ in elements}
    out['root'] = kp.tree.findtext('Root/Group/UUID')
    json.dump(out, sys.stdout)


if __name__ == '__main__':
    cmd, *args = sys.argv[1:]
    {'make': make, 'dump': dump, 'edit': edit, 'newer': newer, 'newer-dump': newer_dump}[cmd](*args)
