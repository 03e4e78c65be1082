#!/usr/bin/python3
# An independent DCE/RPC peer for the host interface tests, built on impacket.
#
#   impacket_peer.py client PORT   binds to our server, calls procedures 0 and 1,
#                                  creates a context (2), looks a name up (17:
#                                  a string in, a record out) and closes it (7)
#   impacket_peer.py server        serves procedures 0, 1 and 17 with impacket's
#                                  DCERPCServer for one connection; prints
#                                  "port=N" first
import socket
import struct
import sys

from impacket.dcerpc.v5 import transport
from impacket.dcerpc.v5.dtypes import LONG, STR
from impacket.dcerpc.v5.ndr import NDRCALL, NDRSTRUCT
from impacket.dcerpc.v5.rpcrt import DCERPCServer
from impacket.uuid import uuidtup_to_bin

IFACE = ('678dc7f0-f277-11cd-96ca-00801387253e', '1.0')


class HOST_CONTEXT(NDRSTRUCT):
    structure = (('Data', '20s=b""'),)

    def getAlignment(self):
        return 4


class USER_NAME_REC(NDRSTRUCT):
    structure = (('Data', '88s=b""'),)

    def getAlignment(self):
        return 4


class Version(NDRCALL):
    opnum = 0
    structure = ()


class VersionResponse(NDRCALL):
    structure = (('Value', LONG),)


class Build(NDRCALL):
    opnum = 1
    structure = ()


class BuildResponse(NDRCALL):
    structure = (('Value', LONG),)


class CreateContext(NDRCALL):
    opnum = 2
    structure = (('User', STR), ('Computer', STR), ('Program', STR))


class CreateContextResponse(NDRCALL):
    structure = (('Context', HOST_CONTEXT), ('ErrorCode', LONG))


class LookupName(NDRCALL):
    opnum = 17
    structure = (('Context', HOST_CONTEXT), ('Name', STR))


class LookupNameResponse(NDRCALL):
    structure = (('User', USER_NAME_REC), ('ErrorCode', LONG))


class DeleteContext(NDRCALL):
    opnum = 7
    structure = (('Context', HOST_CONTEXT),)


class DeleteContextResponse(NDRCALL):
    structure = (('Context', HOST_CONTEXT), ('ErrorCode', LONG))


def raw(v):
    # A one-field structure reads back as its bytes.
    return v if isinstance(v, bytes) else v['Data']


def client(port):
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%d]' % port)
    dce = t.get_dce_rpc()
    dce.connect()
    dce.bind(uuidtup_to_bin(IFACE))
    v = dce.request(Version(), checkError=False)
    b = dce.request(Build(), checkError=False)
    print('version=%d build=%d' % (v['Value'], b['Value']))
    req = CreateContext()
    req['User'] = 'impacket\x00'
    req['Computer'] = 'peer\x00'
    req['Program'] = 'impacket_peer.py\x00'
    r = dce.request(req, checkError=False)
    ctx = raw(r['Context'])
    print('create status=%d null=%d' % (r['ErrorCode'], ctx == b'\x00' * 20))
    req = LookupName()
    req['Context'] = ctx
    req['Name'] = 'sysop\x00'
    r = dce.request(req, checkError=False)
    rec = raw(r['User'])
    uid = struct.unpack('<i', rec[0:4])[0]
    name = rec[4:76].split(b'\x00')[0].decode()
    print('lookup status=%d id=%d name=%s' % (r['ErrorCode'], uid, name))
    req = DeleteContext()
    req['Context'] = ctx
    r = dce.request(req, checkError=False)
    print('delete status=%d null=%d' % (r['ErrorCode'], raw(r['Context']) == b'\x00' * 20))
    dce.disconnect()


def serve():
    def version(data):
        r = VersionResponse()
        r['Value'] = 1
        return r.getData()

    def build(data):
        r = BuildResponse()
        r['Value'] = 447
        return r.getData()

    def lookup(data):
        req = LookupName(data)
        name = req['Name']
        if isinstance(name, bytes):
            name = name.decode()
        name = name.rstrip('\x00')
        r = LookupNameResponse()
        r['User'] = struct.pack('<i', 42) + name.encode().ljust(72, b'\x00') + b'Sysop'.ljust(12, b'\x00')
        r['ErrorCode'] = 0 if name == 'sysop' else 0x20000004
        return r.getData()

    server = DCERPCServer()
    server.addCallbacks(IFACE, 'Brakken', {0: version, 1: build, 17: lookup})
    # One connection through impacket's own bind and request handling.
    server._sock.listen(1)
    print('port=%d' % server.getListenPort(), flush=True)
    server._sock.settimeout(60)
    server._clientSock, _ = server._sock.accept()
    server._clientSock.settimeout(60)
    calls = 0
    while True:
        data = server.recv()
        if data is None:
            break
        answer = server.processRequest(data)
        if answer is not None:
            server.send(answer)
            calls += 1
    server._clientSock.close()
    print('served=%d' % calls, flush=True)


if __name__ == '__main__':
    if len(sys.argv) >= 3 and sys.argv[1] == 'client':
        client(int(sys.argv[2]))
    elif len(sys.argv) >= 2 and sys.argv[1] == 'server':
        serve()
    else:
        sys.stderr.write('usage: impacket_peer.py client PORT | server\n')
        sys.exit(2)
