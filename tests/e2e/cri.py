#!/usr/bin/python3
# A small CRI client for the end-to-end tests: one unary call of containerd's
# CRI API (runtime.v1), the request and the response as JSON.
#
#   cri.py --address SOCK [--timeout S] [--cache FILE] [--containerd BIN] METHOD [JSON]
#   cri.py [--cache FILE] [--containerd BIN] --fields MESSAGE
#
# METHOD is a method of runtime.v1.RuntimeService or runtime.v1.ImageService
# (Version, RunPodSandbox, CreateContainer, ...); JSON is its request (default
# {}), with the schema's field names (snake_case; lowerCamelCase is accepted
# too). The response is printed as JSON with snake_case names, defaults
# included. On a gRPC error it prints "cri.py: METHOD: CODE: DETAILS" on
# stderr and exits 1; on a usage or schema fault, 2. Every call has a
# deadline (--timeout, default 10 seconds). --fields prints the field names
# of a runtime.v1 message, one a line (e.g. to see whether ContainerConfig
# has CDI_devices in the installed containerd).
#
# No schema is kept here: the installed containerd binary carries it. Go's
# protobuf code embeds every .proto file it was built from as a serialized
# FileDescriptorProto: gogo-generated code (containerd 1.6) as a gzip stream,
# newer protoc-gen-go code as the raw bytes. The client scans the binary for
# the descriptor of package runtime.v1 (found by its services), drops the
# gogoproto import and every option but map_entry (the options' extensions
# need gogo.proto, which is not there), and loads it into a descriptor pool.
# --cache FILE keeps the extracted descriptor, so a test run scans the
# binary once.
#
# Runs with Debian's python3-grpcio and python3-protobuf (/usr/bin/python3).

import argparse
import os
import shutil
import sys
import zlib

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

PACKAGE = "runtime.v1"
SERVICES = ("RuntimeService", "ImageService")
# The largest name a descriptor's first field (the .proto file's path) may
# have, when looking backwards from its package field in raw form.
MAX_NAME = 512


def _is_cri(fd):
    """Whether fd is the CRI schema: package runtime.v1 with both services."""
    return fd.package == PACKAGE and set(SERVICES) <= {s.name for s in fd.service}


def _parse(data):
    fd = descriptor_pb2.FileDescriptorProto()
    try:
        fd.ParseFromString(data)
    except Exception:  # noqa: BLE001 - any parse fault means "not this one"
        return None
    return fd if _is_cri(fd) else None


def _gzip_candidates(blob):
    """Descriptors stored as gzip streams (gogo-generated code)."""
    start = 0
    while True:
        i = blob.find(b"\x1f\x8b\x08", start)
        if i < 0:
            return
        start = i + 1
        d = zlib.decompressobj(31)
        try:
            data = d.decompress(blob[i:i + (1 << 20)], 1 << 22)
        except zlib.error:
            continue
        if d.eof and b"runtime.v1" in data[:MAX_NAME + 16]:
            yield data


def _varint(buf, i):
    """The varint at buf[i:] and the offset after it, or (None, i)."""
    value = shift = 0
    while i < len(buf) and shift < 64:
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, i
        shift += 7
    return None, i


def _field_ends(buf, i):
    """Offsets where a top-level field of a FileDescriptorProto could end,
    walking from offset i while the bytes read as well-formed fields in
    field-number order (the order every serializer writes them in)."""
    ends = []
    last = 1
    while i < len(buf):
        tag, j = _varint(buf, i)
        if tag is None or not last <= tag >> 3 <= 12:
            break
        last = tag >> 3
        wire = tag & 7
        if wire == 2:
            n, j = _varint(buf, j)
            if n is None or j + n > len(buf):
                break
            j += n
        elif wire == 0:
            _, j = _varint(buf, j)
        else:
            break
        i = j
        ends.append(i)
    return ends


def _raw_candidates(blob):
    """Descriptors stored as raw bytes (newer protoc-gen-go): the package field
    (2, "runtime.v1") right after the name field (1, "...proto")."""
    pkg = b"\x12" + bytes([len(PACKAGE)]) + PACKAGE.encode()
    start = 0
    while True:
        p = blob.find(pkg, start)
        if p < 0:
            return
        start = p + 1
        for s in range(p - 2, max(p - MAX_NAME - 3, -1), -1):
            if blob[s] != 0x0A:
                continue
            n, j = _varint(blob, s + 1)
            if n is None or j + n != p or not blob[j:p].endswith(b".proto"):
                continue
            # The descriptor's end is not recorded: try the longest run of
            # well-formed fields first, then shorter ones.
            window = blob[s:s + (1 << 20)]
            for end in reversed(_field_ends(window, 0)):
                yield window[:end]
            break


def extract(binary):
    """The serialized CRI FileDescriptorProto found in the binary."""
    with open(binary, "rb") as f:
        blob = f.read()
    for candidates in (_gzip_candidates(blob), _raw_candidates(blob)):
        for data in candidates:
            fd = _parse(data)
            if fd is not None:
                return fd.SerializeToString()
    raise LookupError(f"no {PACKAGE} schema with {' and '.join(SERVICES)} in {binary}")


def _strip_options(node):
    """Drops the options of a descriptor (file, message, field, enum, service,
    method, ...) and of every descriptor below it, keeping a message's
    map_entry (json_format needs it to read and write maps)."""
    map_entry = isinstance(node, descriptor_pb2.DescriptorProto) and node.options.map_entry
    for field in node.DESCRIPTOR.fields:
        if field.name == "options":
            node.ClearField("options")
        elif field.message_type is not None and field.label == field.LABEL_REPEATED:
            for child in getattr(node, field.name):
                _strip_options(child)
    if map_entry:
        node.options.map_entry = True


def load(serialized):
    """A descriptor pool holding the CRI schema."""
    fd = descriptor_pb2.FileDescriptorProto()
    fd.ParseFromString(serialized)
    keep = [d for d in fd.dependency if "gogo" not in d]
    del fd.dependency[:]
    fd.dependency.extend(keep)
    del fd.public_dependency[:]
    del fd.weak_dependency[:]
    _strip_options(fd)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fd)
    return pool


def schema(cache, containerd):
    """The serialized descriptor: from the cache file if it exists, else
    extracted from the containerd binary (and written to the cache)."""
    if cache and os.path.exists(cache):
        with open(cache, "rb") as f:
            return f.read()
    binary = containerd or shutil.which("containerd")
    if not binary:
        raise LookupError("no containerd binary (give --containerd)")
    data = extract(binary)
    if cache:
        tmp = f"{cache}.{os.getpid()}"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, cache)
    return data


def _message_class(desc):
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(desc)
    return message_factory.MessageFactory(desc.file.pool).GetPrototype(desc)


def call(pool, address, timeout, method, request_json):
    for service in SERVICES:
        sdesc = pool.FindServiceByName(f"{PACKAGE}.{service}")
        mdesc = sdesc.methods_by_name.get(method)
        if mdesc is not None:
            break
    else:
        raise LookupError(f"no method {method} in {PACKAGE}.{'/'.join(SERVICES)}")
    if mdesc.client_streaming or getattr(mdesc, "server_streaming", False):
        raise LookupError(f"{method} is a streaming method")
    req_cls = _message_class(mdesc.input_type)
    resp_cls = _message_class(mdesc.output_type)
    request = json_format.Parse(request_json, req_cls())
    with grpc.insecure_channel(f"unix://{os.path.abspath(address)}") as channel:
        stub = channel.unary_unary(
            f"/{PACKAGE}.{sdesc.name}/{method}",
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=resp_cls.FromString,
        )
        response = stub(request, timeout=timeout)
    return json_format.MessageToJson(
        response, preserving_proto_field_name=True, including_default_value_fields=True, indent=1)


def main(argv):
    ap = argparse.ArgumentParser(description="one CRI call, the request and response as JSON")
    ap.add_argument("--address", help="containerd's socket")
    ap.add_argument("--timeout", type=float, default=10.0, help="the call's deadline in seconds")
    ap.add_argument("--cache", help="file keeping the extracted schema")
    ap.add_argument("--containerd", help="the containerd binary to read the schema from")
    ap.add_argument("--fields", metavar="MESSAGE", help="print the fields of a runtime.v1 message")
    ap.add_argument("method", nargs="?")
    ap.add_argument("request", nargs="?", default="{}")
    args = ap.parse_args(argv)
    try:
        pool = load(schema(args.cache, args.containerd))
        if args.fields:
            for f in pool.FindMessageTypeByName(f"{PACKAGE}.{args.fields}").fields:
                print(f.name)
            return 0
        if not args.address or not args.method:
            ap.error("--address and METHOD are needed for a call")
        print(call(pool, args.address, args.timeout, args.method, args.request))
        return 0
    except grpc.RpcError as e:
        print(f"cri.py: {args.method}: {e.code().name}: {e.details()}", file=sys.stderr)
        return 1
    except (LookupError, OSError, KeyError, json_format.ParseError) as e:
        print(f"cri.py: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
