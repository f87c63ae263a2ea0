#!/usr/bin/python3
"""Reference values for genannTest.cpp, from a separate reimplementation of the
network's equations (layers as lists of neurons, each neuron [bias, weights...]).

Run: python3 tests/Libs/AI/genann_reference.py > /tmp/rows.txt and paste the
rows into k_Cases of genannTest.cpp. Weight i of every case starts at
((i * 37) % 101) / 100 - 0.5, the same expression the test uses.
"""
import math


def sigmoid(x):
    if x < -45:
        return 0.0
    if x > 45:
        return 1.0
    return 1.0 / (1.0 + math.exp(-x))


def build(inputs, layers, hidden, outputs):
    """Flat weight list -> per-layer neuron lists, in storage order."""
    sizes = [hidden] * layers + [outputs]
    fan_in = [inputs] + [hidden] * layers
    flat_index = 0
    net = []
    for n, m in zip(sizes, fan_in):
        layer = []
        for _ in range(n):
            neuron = []
            for _ in range(m + 1):
                neuron.append(((flat_index * 37) % 101) / 100.0 - 0.5)
                flat_index += 1
            layer.append(neuron)
        net.append(layer)
    return net


def forward(net, x):
    outs = [list(x)]
    for layer in net:
        prev = outs[-1]
        cur = []
        for neuron in layer:
            s = -neuron[0]
            for w, v in zip(neuron[1:], prev):
                s += w * v
            cur.append(sigmoid(s))
        outs.append(cur)
    return outs


def train(net, x, target, rate):
    outs = forward(net, x)
    deltas = [None] * len(net)
    last = outs[-1]
    deltas[-1] = [(t - o) * o * (1 - o) for t, o in zip(target, last)]
    for li in range(len(net) - 2, -1, -1):
        o = outs[li + 1]
        nxt = net[li + 1]
        deltas[li] = [o[j] * (1 - o[j]) * sum(deltas[li + 1][k] * nxt[k][j + 1] for k in range(len(nxt)))
                      for j in range(len(o))]
    for li in range(len(net) - 1, -1, -1):
        prev = outs[li]
        for j, neuron in enumerate(net[li]):
            d = deltas[li][j]
            neuron[0] -= d * rate
            for k in range(1, len(neuron)):
                neuron[k] += d * rate * prev[k - 1]


def flat(net):
    return [w for layer in net for neuron in layer for w in neuron]


CASES = [
    # name, inputs, layers, hidden, outputs, x, target, rate
    ("no hidden layer", 8, 0, 0, 1, [0.5, -1, 2, 0, 0.25, -0.75, 1.5, 3], [0.8], 0.1),
    ("one layer of two", 8, 1, 2, 1, [0.5, -1, 2, 0, 0.25, -0.75, 1.5, 3], [0.8], 0.1),
    ("two layers of three", 8, 2, 3, 1, [1, 0, 0, 1, 0.5, 0.5, -2, 0.1], [0.1], 0.5),
    ("three layers, two outputs", 2, 3, 2, 2, [0.3, -0.6], [1.0, 0.0], 2.0),
]

for name, ni, nl, nh, no, x, target, rate in CASES:
    net = build(ni, nl, nh, no)
    before = forward(net, x)[-1]
    train(net, x, target, rate)
    after1 = forward(net, x)[-1]
    weights1 = flat(net)
    for _ in range(24):
        train(net, x, target, rate)
    after25 = forward(net, x)[-1]
    fmt = lambda v: "{" + ", ".join(repr(float(a)) for a in v) + "}"
    print('    {"%s", %d, %d, %d, %d, %s, %s, %r,' % (name, ni, nl, nh, no, fmt(x), fmt(target), rate))
    print("     %s, %s, %s," % (fmt(before), fmt(after1), fmt(after25)))
    print("     %s}," % fmt(weights1))
