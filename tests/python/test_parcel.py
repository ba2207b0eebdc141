# Parcel from Python: every item kind written and read back, the bounds of each, descriptors'
# ownership, and statuses as exceptions.
import math
import os

import pytest

import velorin

ITEMS = [
    ("i32", -(2**31)), ("i32", 2**31 - 1), ("u32", 0), ("u32", 2**32 - 1),
    ("i64", -(2**63)), ("i64", 2**63 - 1), ("u64", 2**64 - 1), ("bool", True), ("bool", False),
    ("double", -0.5), ("double", math.inf), ("string", ""), ("string", "héllo, 世界 🎉"),
    ("string", "\ud800 lone"), ("bytes", b""), ("bytes", bytes(range(256))),
]


@pytest.mark.parametrize("kind,value", ITEMS)
def test_an_item_reads_back_as_written(kind, value):
    parcel = velorin.Parcel()
    getattr(parcel, "write_" + kind)(value)
    parcel.data_position = 0
    assert getattr(parcel, "read_" + kind)() == value
    assert parcel.data_available == 0


@pytest.mark.parametrize("kind,value,error", [
    ("i32", 2**31, ValueError), ("i32", -(2**31) - 1, ValueError), ("u32", -1, ValueError),
    ("u32", 2**32, ValueError), ("i64", 2**63, ValueError), ("u64", -1, ValueError),
    ("u64", 2**64, ValueError), ("i32", 1.5, TypeError), ("i32", True, TypeError),
    ("bool", 1, TypeError), ("string", b"bytes", TypeError),
])
def test_a_value_out_of_its_kind_is_refused_before_it_is_written(kind, value, error):
    parcel = velorin.Parcel()
    with pytest.raises(error):
        getattr(parcel, "write_" + kind)(value)
    assert parcel.data_size == 0


@pytest.mark.parametrize("kind", ["string", "bytes"])
def test_an_absent_string_or_array_reads_as_none_or_bad_type(kind):
    parcel = velorin.Parcel()
    getattr(parcel, "write_" + kind)(None)
    parcel.data_position = 0
    assert getattr(parcel, "read_optional_" + kind)() is None
    parcel.data_position = 0
    with pytest.raises(velorin.BadType):
        getattr(parcel, "read_" + kind)()


@pytest.mark.parametrize("reader", ["read_i32", "read_i64", "read_string", "read_bytes",
                                    "read_fd", "read_object", "read_sized"])
def test_a_read_past_the_end_raises_and_keeps_the_process(reader):
    with pytest.raises(velorin.Error) as caught:
        getattr(velorin.Parcel(), reader)()
    assert caught.value.status < 0
    assert caught.value.name == velorin.status_name(caught.value.status)


def test_a_descriptor_written_is_a_duplicate_and_one_read_is_the_readers():
    read_end, write_end = os.pipe()
    parcel = velorin.Parcel()
    parcel.write_fd(read_end)
    os.close(read_end)  # the parcel holds its own duplicate
    parcel.data_position = 0
    taken = parcel.read_fd()
    os.write(write_end, b"through")
    assert os.read(taken, 16) == b"through"
    os.close(taken)
    os.close(write_end)
    parcel.data_position = 0
    with pytest.raises(velorin.BadValue):  # taken once
        parcel.read_fd()


def test_an_object_with_fileno_is_written_as_its_descriptor(tmp_path):
    with open(tmp_path / "f", "w+b") as file:
        parcel = velorin.Parcel()
        parcel.write_fd(file)
        assert parcel.descriptor_count == 1


def test_a_closed_descriptor_is_bad_value():
    read_end, write_end = os.pipe()
    os.close(read_end)
    os.close(write_end)
    with pytest.raises(velorin.BadValue):
        velorin.Parcel().write_fd(read_end)


def test_a_sized_item_skips_what_its_reader_does_not_know():
    parcel = velorin.Parcel()
    start = parcel.begin_sized()
    parcel.write_i32(7)
    parcel.write_string("a newer field")
    parcel.end_sized(start)
    parcel.write_i32(99)
    parcel.data_position = 0
    end = parcel.read_sized()
    assert parcel.read_i32() == 7
    parcel.data_position = end
    assert parcel.read_i32() == 99


def test_an_interface_token_is_checked():
    parcel = velorin.Parcel()
    parcel.write_interface_token("a.B")
    parcel.data_position = 0
    with pytest.raises(velorin.BadType):
        parcel.enforce_interface_token("a.C")
    parcel.data_position = 0
    parcel.enforce_interface_token("a.B")


def test_an_object_of_this_process_reads_back_as_itself():
    served = velorin.FunctionObject("a.B", lambda *call: None)
    parcel = velorin.Parcel()
    parcel.write_object(served)
    parcel.write_object(None)
    parcel.data_position = 0
    assert parcel.read_object() == served.binder
    assert parcel.read_object() is None


@pytest.mark.parametrize("status,cls", [
    (-2, velorin.UnknownTransaction), (-3, velorin.DeadObject), (-4, velorin.BadValue),
    (-7, velorin.PermissionDenied), (-10, velorin.TimedOut), (-16, velorin.NoServiceManager),
    (-20, velorin.UnknownObject), (-24, velorin.NoReply),
])
def test_each_status_has_its_exception(status, cls):
    error = velorin.error_for(status)
    assert type(error) is cls and isinstance(error, velorin.Error)
    assert error.status == status and error.name == velorin.status_name(status)


def test_a_status_this_version_does_not_know_is_a_plain_error():
    error = velorin.error_for(-1234)
    assert type(error) is velorin.Error and error.status == -1234


# The typed layers write and read a method's plain items many at a time: the same bytes, the
# same values and the same refusals as the single writers and readers, kind by kind.
KIND_LETTERS = {"bool": "b", "i32": "i", "u32": "I", "i64": "q", "u64": "Q", "double": "d",
                "string": "s", "bytes": "y"}


@pytest.mark.parametrize("kind,value", ITEMS + [("double", 3)])
def test_items_written_many_at_a_time_are_the_single_writers_items(kind, value):
    single = velorin.Parcel()
    getattr(single, "write_" + kind)(value)
    many = velorin.Parcel()
    many.write_items(KIND_LETTERS[kind] * 2, (value, value))
    assert many.data == single.data * 2
    many.data_position = 0
    assert many.read_items(KIND_LETTERS[kind] * 2) == (value, value)
    assert many.data_available == 0


@pytest.mark.parametrize("kind,value,error", [
    ("i32", 2**31, ValueError), ("u32", -1, ValueError), ("i64", 2**63, ValueError),
    ("u64", 2**64, ValueError), ("i32", 1.5, TypeError), ("i32", True, TypeError),
    ("bool", 1, TypeError), ("string", b"bytes", TypeError), ("bytes", "text", TypeError),
    ("double", "1", TypeError), ("string", None, velorin.BadValue),
    ("bytes", None, velorin.BadValue),
])
def test_items_many_at_a_time_are_refused_as_the_single_writers_refuse(kind, value, error):
    parcel = velorin.Parcel()
    with pytest.raises(error):
        parcel.write_items("i" + KIND_LETTERS[kind], (1, value))


def test_optional_items_many_at_a_time_are_none_when_absent_or_past_the_end():
    parcel = velorin.Parcel()
    with open(os.devnull) as null:
        parcel.write_items("SYSYh", (None, None, "here", b"", null))
    assert parcel.descriptor_count == 1
    parcel.data_position = 0
    *values, fd = parcel.read_items("SYSYh")
    os.close(fd)  # a duplicate, the reader's own
    assert values == [None, None, "here", b""]
    # An older writer's parcel ends before its newer optional items, not before a required one.
    assert parcel.read_items("SY") == (None, None)
    with pytest.raises(velorin.NotEnoughData):
        parcel.read_items("i")
