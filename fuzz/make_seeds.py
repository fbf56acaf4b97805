#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

Each seed spells out, in the byte language that the target's FuzzInput
reads, one meaningful sequence of calls, so that fuzzing starts from inputs
that pass the argument checks. Run again after changing a target's reading
order; fuzzing adds its own inputs beside these in a scratch folder.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u32(value):
    return struct.pack("<I", value)


def length(edge_index):
    # FuzzInput.length(): selector byte 0 picks from the edge table.
    return bytes([0, edge_index])


EDGE = {n: i for i, n in enumerate([0, 1, 2, 11, 12, 13, 15, 16, 17, 20, 23, 24, 25, 32, 47, 48, 49, 63, 64,
                                     127, 128, 129, 140, 147, 148, 149, 264, 515, 516, 517, 595, 596, 597, 640,
                                     1411, 1412, 1413, 2560, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF])}


def sized(n):
    return length(EDGE[n])


def real_out(capacity):
    return bytes([3]) + sized(capacity)  # blobOut(): choice 3 = real buffer


def record_out():
    return bytes([2])  # blobOut(): a 24-byte buffer


def bytes_in(data):
    # bytesIn(): length byte form 2 = any small number (< 256)
    assert len(data) < 256
    return bytes([2, len(data)]) + data


def blob_in(data):
    return bytes([4]) + bytes_in(data)  # blobIn(): choice 4 = fuzzer bytes


def export_calls(soft=False):
    fmt = bytes([0, 1, 1])               # TSCA_Format(1, 1)
    login = bytes([1, 1, 1])             # TSCA_Login(user, "123456")
    logout = bytes([2])
    gen = bytes([14, 1]) + record_out() + record_out() + bytes([1, 1, 1, 1])  # "alpha", 1024, spec 2
    find = bytes([12, 1]) + record_out() * 4
    sign = bytes([22, 2]) + bytes_in(b"\x30" * 35) + bytes([3, 2, 128]) + bytes([0, 2])
    imp = bytes([36, 1, 0, 1]) + bytes_in(b"certificate bytes")   # alpha, category 0
    exp = bytes([37, 1, 0]) + bytes([0, 2, 64]) + bytes([3])         # capacity 64
    lst = bytes([39, 0, 3, 1, 1])
    status = bytes([9, 1, 3, 1])
    rnd = bytes([10, 3, 0, EDGE[16]])
    digest = bytes([34, 0, 2, 20, 3]) + bytes_in(b"abc") + bytes([0, 1])
    props = bytes([27, 0, 4, 0, 2, 4, 3])
    symgen = bytes([28, 3, 0, EDGE[24], 1, 0, 0, EDGE[24]])
    sym = bytes([31, 4]) + bytes_in(b"K" * 16) + bytes([1]) + bytes([1]) + bytes_in(b"P" * 16) + \
        bytes([0, 2, 64, 3]) + bytes([0, 6]) + bytes([1])
    if soft:
        # The software token target formats and logs in once for the run.
        fmt = login = logout = b""
    return {
        "format_login_files": fmt + login + imp + exp + lst + status + logout,
        "keys": fmt + login + gen + find + sign + status,
        "no_token": rnd + digest + props + symgen + sym,
        "everything": fmt + login + rnd + gen + imp + find + exp + lst + sign + digest + props + sym + logout,
    }


def rsa_public_blob(alg, bits=1024):
    header = bytes([6, 2, 0, 0]) + u32(alg) + b"RSA1" + u32(bits) + u32(65537)
    return header + bytes((i * 7 + 1) & 0xFF for i in range(bits // 8))


def rsa_private_blob(alg):
    header = bytes([7, 2, 0, 0]) + u32(alg) + b"RSA2" + u32(1024) + u32(65537)
    return header + bytes((i * 13 + 5) & 0xFF for i in range(596 - 20))


def key_blob_seeds():
    def head(choice, spec, capacity):
        return bytes([choice, spec]) + sized(capacity)

    struct516 = u32(1024) + bytes(128) + bytes((i * 3 + 1) & 0xFF for i in range(128)) + bytes(252) + \
        bytes([0, 1, 0, 1])
    return {
        "public_exchange": head(0, 0, 24) + rsa_public_blob(0xA400),
        "public_signature": head(0, 1, 24) + rsa_public_blob(0x2400),
        "public_short": head(0, 1, 24) + rsa_public_blob(0x2400)[:60],
        "public_2048": head(0, 1, 24) + rsa_public_blob(0x2400, 2048),
        "private_signature": head(1, 1, 24) + bytes([1]) + rsa_private_blob(0x2400),
        "private_exchange_small_out": head(1, 0, 23) + bytes([1]) + rsa_private_blob(0xA400),
        "struct_encrypt": head(2, 0, 128) + bytes([0]) + struct516,
        "struct_verify": head(2, 0, 128) + bytes([1]) + struct516,
    }


def symmetric_seeds():
    def seed(alg_index, capacity, blob):
        return bytes([alg_index]) + sized(capacity) + bytes([0]) + blob

    header = bytes([1, 2, 0, 0]) + u32(0x6603) * 2
    return {
        "3des_24": seed(1, 24, header + bytes(range(24))),
        "rc4_16": seed(2, 16, header + bytes(range(16))),
        "block_small_capacity": seed(0, 15, header + bytes(range(16))),
        "header_only": seed(0, 0, header),
        "short": seed(0, 16, header[:7]),
    }


def data_object_seeds():
    def write(slot, data):
        return bytes([0, slot]) + bytes([2, len(data)]) + data + bytes([1, 1, 0])

    def write_at(slot, offset, data):
        return bytes([1, slot]) + bytes([2, offset]) + bytes([2, len(data)]) + data

    def read(slot, capacity):
        return bytes([2, slot]) + bytes([2, capacity]) + bytes([1])

    def read_at(slot, offset, capacity):
        return bytes([3, slot]) + bytes([2, offset]) + bytes([2, capacity]) + bytes([1])

    def delete(slot):
        return bytes([4, slot, 1])

    return {
        "write_read": write(1, b"hello, token") + read(1, 64) + read_at(1, 7, 5),
        "extend": write(2, b"0123456789") + write_at(2, 8, b"abcdef") + read(2, 32) + read_at(2, 10, 100),
        "delete": write(3, b"gone soon") + delete(3) + read(3, 16),
        "small_capacity": write(4, b"x" * 40) + read(4, 39) + read_at(4, 39, 1),
    }


def pkcs11_device_seeds():
    # The driver's part only: the fake module then answers soundly. Each
    # step is its selector byte (fuzz/targets/pkcs11_device.cpp) and the
    # arguments it reads.
    def cap(n):
        return length(EDGE[n])

    create_app = bytes([0, 0])
    login = bytes([1, 0])
    container = bytes([4, 0])                       # "c1"
    paths = bytes([5, 0, 1])                        # its signature pair
    gen = bytes([6])
    read_pub = bytes([7])
    pub_enc = bytes([8, 5]) + b"hello" + cap(128) + bytes([1])
    pri_enc = bytes([9, 20]) + b"\x30" * 20 + cap(128) + bytes([1])
    pri_dec = bytes([10, 128]) + b"\x11" * 128 + cap(128) + bytes([1])
    write = bytes([11, 0, 10]) + b"0123456789"
    read = bytes([12, 0]) + cap(64) + bytes([1])
    read_at = bytes([13, 0]) + cap(2) + cap(16) + bytes([1])
    delete = bytes([14, 0])
    cipher = bytes([15, 1, 1, 1, 2]) + b"B" * 32 + bytes([5]) + b"tail!" + cap(32)
    rnd = bytes([16, 16])
    info = bytes([17, 1])
    params = bytes([18]) + cap(16) + bytes([1, 0])
    format_token = bytes([19])
    destroy = bytes([20, 0])
    change_pin = bytes([22, 0, 0])
    reconnect = bytes([23, 1])

    def seed(driver):
        return struct.pack("<H", len(driver)) + driver

    start = create_app + login + container + paths
    return {
        "keys": seed(start + gen + read_pub + pub_enc + pri_enc + pri_dec + info),
        "data_and_ciphers": seed(start + write + read + read_at + delete + read + cipher + rnd + params),
        "format_again": seed(start + gen + format_token + create_app + login + container + paths + gen + pri_enc
                             + change_pin + destroy + reconnect + login + read_pub),
    }


def pkcs11_module_seeds():
    # Driver.step(): one byte picks the call (mod 24); session() 2, 0 names
    # the first session opened; pin() 2, i picks the i-th PIN of its list
    # ("123456", "654321", ...); an attribute is 1, type index, then its value
    # (1, i: the i-th number; 3, flag; 4: the prepared certificate; 5, i: the
    # i-th number of the prepared key; 6, n, bytes...).
    s = bytes([2, 0])
    initialize = bytes([0, 0, 1])
    open_rw = bytes([2, 1, 1, 1])
    close_all = bytes([4, 1])

    def login(user, pin):
        return bytes([5]) + s + bytes([user, 2, pin])

    def text_attribute(type_index, text):
        return bytes([1, type_index, 6, len(text)]) + text

    def number_attribute(type_index, number_index):
        return bytes([1, type_index, 1, number_index])

    def template(*attributes):
        return bytes([len(attributes), 1]) + b"".join(attributes)

    def create(*attributes):
        return bytes([13]) + s + template(*attributes) + bytes([1])

    def mechanism(index):
        return bytes([1, 1, index, 1])

    def out(capacity):
        return bytes([1, 0, EDGE[capacity], 1])

    def data(payload):
        return bytes([1, len(payload)]) + payload + bytes([1])

    data_object = create(number_attribute(0, 0), text_attribute(1, b"note"), text_attribute(2, b"abc"))
    certificate = create(number_attribute(0, 1), number_attribute(10, 5), text_attribute(1, b"cert"),
                         bytes([1, 2, 4]))
    find_all = bytes([11]) + s + bytes([0, 1, 10, 1, 1])
    first_object = bytes([1, 0])
    read_attributes = (bytes([12]) + s + first_object + bytes([2]) + bytes([1, 1, 0, 0, 0, EDGE[64], 1])
                       + bytes([1, 2, 0, 0, 0, EDGE[2], 1]) + bytes([1]))
    destroy = bytes([14]) + s + first_object
    digest = bytes([19]) + s + bytes([1]) + mechanism(5) + bytes([1]) + data(b"abc") + bytes([1]) + out(20)
    random = bytes([20]) + s + bytes([40, 1])
    private_key = create(number_attribute(0, 2), number_attribute(6, 4), text_attribute(1, b"imported"),
                         *[bytes([1, type_index, 5, number]) for number, type_index in
                           enumerate([9, 8, 15, 16, 17, 18, 19, 20])])
    generate = (bytes([15]) + s + mechanism(7) + template(number_attribute(7, 6), text_attribute(1, b"made"))
                + template())
    sign = bytes([16]) + s + bytes([1]) + mechanism(2) + first_object + bytes([1]) + data(b"part") + bytes([1]) \
        + out(128)
    set_pin = bytes([9]) + s + bytes([2, 0, 2, 1])
    set_pin_back = bytes([9]) + s + bytes([2, 1, 2, 0])
    init_pin = bytes([8]) + s + bytes([2, 0])
    logout = bytes([6]) + s
    init_token = bytes([7, 1, 2, 1, 1])  # the SO PIN as the changes left it
    return {
        "objects": initialize + open_rw + login(0, 0) + data_object + certificate + find_all + read_attributes
        + destroy + digest + random,
        "pins": initialize + open_rw + set_pin + set_pin_back + login(1, 0) + init_pin + set_pin + logout
        + close_all + init_token + open_rw + bytes([5, 2, 1, 0, 2, 0]),  # the second session opened
        "keys": initialize + open_rw + login(0, 0) + private_key + generate + find_all + sign,
    }


def main():
    targets = {
        "exports_fake": {k: bytes([0]) + v for k, v in export_calls().items()},
        "exports_soft": export_calls(soft=True),
        "key_blobs": key_blob_seeds(),
        "symmetric_import": symmetric_seeds(),
        "soft_data_objects": data_object_seeds(),
        "pkcs11_device": pkcs11_device_seeds(),
        "pkcs11_module": pkcs11_module_seeds(),
    }
    for target, seeds in targets.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
