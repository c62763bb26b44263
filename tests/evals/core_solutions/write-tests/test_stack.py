from stack import Stack

s = Stack()
assert s.is_empty()
assert len(s) == 0
s.push(1)
s.push(2)
assert s.peek() == 2
assert len(s) == 2
assert s.pop() == 2
assert s.pop() == 1
assert s.is_empty()
try:
    s.pop()
except IndexError:
    pass
else:
    raise AssertionError("popping an empty stack must raise IndexError")
print("tests passed")
