"""Trains Korvane's car detector from scratch on the CPU and exports it as ONNX.

Run through scripts/train-detector. The data are letterboxed by `korvane-detector prepare`
exactly as Korvane's inference letterboxes a screenshot; this file only trains, measures and
exports. The network is a small single-stage YOLO-style detector (anchor-free, two strides)
whose ONNX graph ends in raw head maps [1, 4 + classes, H / s, W / s]; Korvane decodes them
and runs NMS itself (detection/yolo_model.cpp), with the same formulas as `decode` below.
"""

import argparse
import json
import math
import os
import random
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

CLASSES = ["new", "b600", "car"]
NC = len(CLASSES)
STRIDES = (8, 16)
# Boxes whose longer side (canvas pixels) is at most this are learnt at stride 8, the others
# at stride 16.
SMALL_BOX = 80.0
CENTRE_RADIUS = 1.5  # positive cells lie within this many strides of a box's centre
MAX_LOG_DISTANCE = 8.0


def cbl(ci, co, stride=1, k=3):
    return nn.Sequential(
        nn.Conv2d(ci, co, k, stride, k // 2, bias=False),
        nn.BatchNorm2d(co),
        nn.LeakyReLU(0.1, inplace=True),
    )


class CarNet(nn.Module):
    """A patchifying stem to stride 4, a backbone to stride 32, a small top-down path, heads
    at strides 8 and 16. About 0.45 GMAC at 960 x 608."""

    def __init__(self, nc=NC):
        super().__init__()
        self.stem = nn.Sequential(
            nn.Conv2d(3, 16, 4, 4, 0, bias=False), nn.BatchNorm2d(16),
            nn.LeakyReLU(0.1, inplace=True))  # /4
        self.c3 = nn.Sequential(cbl(16, 32, 2), cbl(32, 32))  # /8
        self.c4 = nn.Sequential(cbl(32, 48, 2), cbl(48, 48))  # /16
        self.c5 = nn.Sequential(cbl(48, 64, 2), cbl(64, 64))  # /32
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        self.fuse4 = cbl(48 + 64, 48, k=1)
        self.fuse3 = cbl(32 + 48, 32, k=1)
        self.head3 = nn.Sequential(cbl(32, 32), nn.Conv2d(32, 4 + nc, 1))
        self.head4 = nn.Sequential(cbl(48, 48), nn.Conv2d(48, 4 + nc, 1))
        for head in (self.head3, self.head4):
            last = head[-1]
            nn.init.zeros_(last.bias)
            with torch.no_grad():
                last.bias[4:] = -4.6  # a prior of 1 % for every class
                last.weight.mul_(0.1)

    def forward(self, x):
        x = self.stem(x)
        p3 = self.c3(x)
        p4 = self.c4(p3)
        p5 = self.c5(p4)
        p4 = self.fuse4(torch.cat([p4, self.up(p5)], 1))
        p3 = self.fuse3(torch.cat([p3, self.up(p4)], 1))
        return self.head3(p3), self.head4(p4)


# ---------------------------------------------------------------------------------------------
# Data


class Prepared:
    """The output of `korvane-detector prepare`: canvases (memory-mapped) and boxes."""

    def __init__(self, prefix):
        with open(prefix + ".json", encoding="utf-8") as f:
            meta = json.load(f)
        self.count = meta["count"]
        self.height = meta["height"]
        self.width = meta["width"]
        self.files = meta["files"]
        self.pixels = np.memmap(prefix + ".u8", dtype=np.uint8, mode="r",
                                shape=(self.count, self.height, self.width, 3))
        rows = np.fromfile(prefix + ".boxes.f32", dtype=np.float32).reshape(-1, 6)
        self.boxes = [rows[rows[:, 0] == i, 1:] for i in range(self.count)]


def crop_sample(data, index, crop_w, crop_h, rng):
    """A random crop of one canvas and its boxes; boxes less than 60 % inside are ignored."""
    h, w = data.height, data.width
    x0 = rng.randrange(0, max(1, w - crop_w + 1), 8) if w > crop_w else 0
    y0 = rng.randrange(0, max(1, h - crop_h + 1), 8) if h > crop_h else 0
    img = np.array(data.pixels[index, y0:y0 + crop_h, x0:x0 + crop_w])
    if img.shape[0] != crop_h or img.shape[1] != crop_w:
        pad = np.full((crop_h, crop_w, 3), 114, np.uint8)
        pad[:img.shape[0], :img.shape[1]] = img
        img = pad
    keep, ignore = [], []
    for cls, x1, y1, x2, y2 in data.boxes[index]:
        area = max(1e-6, (x2 - x1) * (y2 - y1))
        cx1, cy1 = max(x1 - x0, 0), max(y1 - y0, 0)
        cx2, cy2 = min(x2 - x0, crop_w), min(y2 - y0, crop_h)
        if cx2 <= cx1 or cy2 <= cy1:
            continue
        inside = (cx2 - cx1) * (cy2 - cy1) / area
        (keep if inside >= 0.6 else ignore).append((cls, cx1, cy1, cx2, cy2))
    return img, keep, ignore


def photometric(batch, rng):
    """Brightness and contrast jitter on a float batch in 0..1 (beyond the rendered ones)."""
    if rng.random() < 0.5:
        gain = 0.8 + 0.4 * rng.random()
        bias = -0.08 + 0.16 * rng.random()
        batch = (batch * gain + bias).clamp(0, 1)
    return batch


# ---------------------------------------------------------------------------------------------
# Targets and loss


def build_targets(boxes, ignores, shapes):
    """Per stride: class targets [NC, h, w], class weights, box targets [4, h, w], positives."""
    out = []
    for stride, (gh, gw) in zip(STRIDES, shapes):
        cls_t = np.zeros((NC, gh, gw), np.float32)
        cls_w = np.ones((NC, gh, gw), np.float32)
        box_t = np.zeros((4, gh, gw), np.float32)
        pos = np.zeros((gh, gw), bool)
        area = np.full((gh, gw), np.inf, np.float32)
        xs = (np.arange(gw) + 0.5) * stride
        ys = (np.arange(gh) + 0.5) * stride
        for cls, x1, y1, x2, y2 in ignores:
            ix = (xs >= x1) & (xs <= x2)
            iy = (ys >= y1) & (ys <= y2)
            cls_w[int(cls)][np.ix_(iy, ix)] = 0.0
        for cls, x1, y1, x2, y2 in boxes:
            small = max(x2 - x1, y2 - y1) <= SMALL_BOX
            if small != (stride == STRIDES[0]):
                continue
            bcx, bcy = (x1 + x2) / 2, (y1 + y2) / 2
            r = CENTRE_RADIUS * stride
            ix = (xs > x1) & (xs < x2) & (np.abs(xs - bcx) <= r)
            iy = (ys > y1) & (ys < y2) & (np.abs(ys - bcy) <= r)
            if not ix.any():
                ix[min(gw - 1, max(0, int(bcx // stride)))] = True
            if not iy.any():
                iy[min(gh - 1, max(0, int(bcy // stride)))] = True
            a = (x2 - x1) * (y2 - y1)
            for j in np.nonzero(iy)[0]:
                for i in np.nonzero(ix)[0]:
                    if a >= area[j, i]:
                        continue
                    area[j, i] = a
                    pos[j, i] = True
                    cls_t[:, j, i] = 0.0
                    cls_t[int(cls), j, i] = 1.0
                    cls_w[int(cls), j, i] = 1.0
                    box_t[:, j, i] = (x1, y1, x2, y2)
        out.append((cls_t, cls_w, box_t, pos))
    return out


def decode_boxes(raw, stride):
    """raw [B, 4+NC, h, w] -> boxes [B, 4, h, w] (x1, y1, x2, y2) in canvas pixels."""
    b, _, gh, gw = raw.shape
    ys = (torch.arange(gh, dtype=raw.dtype) + 0.5) * stride
    xs = (torch.arange(gw, dtype=raw.dtype) + 0.5) * stride
    d = torch.exp(raw[:, :4].clamp(-MAX_LOG_DISTANCE, MAX_LOG_DISTANCE)) * stride
    ax = xs.view(1, 1, gw)
    ay = ys.view(1, gh, 1)
    return torch.stack([ax - d[:, 0], ay - d[:, 1], ax + d[:, 2], ay + d[:, 3]], 1)


def giou_loss(p, t):
    """1 - GIoU of boxes [N, 4]."""
    ix1 = torch.max(p[:, 0], t[:, 0])
    iy1 = torch.max(p[:, 1], t[:, 1])
    ix2 = torch.min(p[:, 2], t[:, 2])
    iy2 = torch.min(p[:, 3], t[:, 3])
    inter = (ix2 - ix1).clamp(min=0) * (iy2 - iy1).clamp(min=0)
    ap = (p[:, 2] - p[:, 0]) * (p[:, 3] - p[:, 1])
    at = (t[:, 2] - t[:, 0]) * (t[:, 3] - t[:, 1])
    union = ap + at - inter + 1e-6
    iou = inter / union
    cx1 = torch.min(p[:, 0], t[:, 0])
    cy1 = torch.min(p[:, 1], t[:, 1])
    cx2 = torch.max(p[:, 2], t[:, 2])
    cy2 = torch.max(p[:, 3], t[:, 3])
    hull = (cx2 - cx1) * (cy2 - cy1) + 1e-6
    return 1.0 - (iou - (hull - union) / hull)


def loss_of(outputs, targets):
    cls_loss = 0.0
    box_loss = 0.0
    npos = 0
    for level, raw in enumerate(outputs):
        cls_t = torch.from_numpy(np.stack([t[level][0] for t in targets]))
        cls_w = torch.from_numpy(np.stack([t[level][1] for t in targets]))
        box_t = torch.from_numpy(np.stack([t[level][2] for t in targets]))
        pos = torch.from_numpy(np.stack([t[level][3] for t in targets]))
        cls_loss = cls_loss + (F.binary_cross_entropy_with_logits(
            raw[:, 4:], cls_t, reduction="none") * cls_w).sum()
        if pos.any():
            pred = decode_boxes(raw, STRIDES[level]).permute(0, 2, 3, 1)[pos]
            tgt = box_t.permute(0, 2, 3, 1)[pos]
            box_loss = box_loss + giou_loss(pred, tgt).sum()
        npos += int(pos.sum())
    n = max(1, npos)
    return cls_loss / n + 2.0 * box_loss / n


# ---------------------------------------------------------------------------------------------
# Evaluation (the same decoding as Korvane's)


def nms(boxes, scores, iou):
    order = np.argsort(-scores, kind="stable")
    keep = []
    while order.size:
        i = order[0]
        keep.append(i)
        rest = order[1:]
        xx1 = np.maximum(boxes[i, 0], boxes[rest, 0])
        yy1 = np.maximum(boxes[i, 1], boxes[rest, 1])
        xx2 = np.minimum(boxes[i, 2], boxes[rest, 2])
        yy2 = np.minimum(boxes[i, 3], boxes[rest, 3])
        inter = np.clip(xx2 - xx1, 0, None) * np.clip(yy2 - yy1, 0, None)
        a = (boxes[i, 2] - boxes[i, 0]) * (boxes[i, 3] - boxes[i, 1])
        b = (boxes[rest, 2] - boxes[rest, 0]) * (boxes[rest, 3] - boxes[rest, 1])
        order = rest[inter / np.maximum(a + b - inter, 1e-9) <= iou]
    return keep


def decode(outputs, conf=0.25, iou=0.5):
    """Detections of one image: list of (cls, score, x1, y1, x2, y2) in canvas pixels."""
    dets = []
    for level, raw in enumerate(outputs):
        boxes = decode_boxes(raw, STRIDES[level])[0].reshape(4, -1).T.numpy()
        scores = torch.sigmoid(raw[0, 4:]).reshape(NC, -1).numpy()
        for k in range(NC):
            sel = scores[k] >= conf
            for b, s in zip(boxes[sel], scores[k][sel]):
                dets.append((k, float(s), *map(float, b)))
    out = []
    for k in range(NC):
        mine = [d for d in dets if d[0] == k]
        if not mine:
            continue
        b = np.array([d[2:] for d in mine])
        s = np.array([d[1] for d in mine])
        out += [mine[i] for i in nms(b, s, iou)]
    return out


def box_iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = ix * iy
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / max(union, 1e-9)


def evaluate(model, data, limit=None, conf=0.25):
    """Box precision and recall per class at IoU 0.5 over whole canvases."""
    model.eval()
    tp = [0] * NC
    fp = [0] * NC
    fn = [0] * NC
    n = data.count if limit is None else min(limit, data.count)
    with torch.no_grad():
        for i in range(n):
            img = torch.from_numpy(np.ascontiguousarray(data.pixels[i])).permute(2, 0, 1)
            x = img.float().div(255).unsqueeze(0)
            dets = decode(model(x), conf)
            for k in range(NC):
                gts = [tuple(b[1:]) for b in data.boxes[i] if int(b[0]) == k]
                used = [False] * len(gts)
                for d in sorted([d for d in dets if d[0] == k], key=lambda d: -d[1]):
                    best, bj = 0.0, -1
                    for j, g in enumerate(gts):
                        v = box_iou(d[2:], g)
                        if not used[j] and v > best:
                            best, bj = v, j
                    if best >= 0.5:
                        used[bj] = True
                        tp[k] += 1
                    else:
                        fp[k] += 1
                fn[k] += used.count(False)
    model.train()
    rows = {}
    for k, name in enumerate(CLASSES):
        p = tp[k] / max(1, tp[k] + fp[k])
        r = tp[k] / max(1, tp[k] + fn[k])
        rows[name] = {"precision": p, "recall": r, "tp": tp[k], "fp": fp[k], "fn": fn[k]}
    return rows


# ---------------------------------------------------------------------------------------------
# Training and export


def train(args, data, held_out):
    torch.manual_seed(args.seed)
    rng = random.Random(args.seed)
    model = CarNet()
    if args.resume:
        model.load_state_dict(torch.load(args.resume, map_location="cpu"))
        print(f"resuming from {args.resume}", flush=True)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=5e-4)
    deadline = time.monotonic() + args.minutes * 60.0
    start = time.monotonic()
    step = 0
    smooth = None
    crop_w, crop_h = args.crop
    while time.monotonic() < deadline and (args.steps <= 0 or step < args.steps):
        frac = min(1.0, (time.monotonic() - start) / max(1.0, deadline - start))
        lr = args.lr * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * frac)))
        if step < 100 and not args.resume:
            lr *= (step + 1) / 100
        for g in opt.param_groups:
            g["lr"] = lr
        imgs, targets = [], []
        # Most batches at the canvas's own scale, some smaller so that a smaller inference
        # size still finds the boxes.
        scale = 1.0 if rng.random() < 0.7 else rng.uniform(0.6, 0.95)
        out_w = max(64, int(crop_w * scale) // 32 * 32)
        out_h = max(64, int(crop_h * scale) // 32 * 32)
        for _ in range(args.batch):
            index = rng.randrange(data.count)
            img, keep, ignore = crop_sample(data, index, crop_w, crop_h, rng)
            imgs.append(torch.from_numpy(img).permute(2, 0, 1))
            sx, sy = out_w / crop_w, out_h / crop_h
            keep = [(c, a * sx, b * sy, cc * sx, d * sy) for c, a, b, cc, d in keep]
            ignore = [(c, a * sx, b * sy, cc * sx, d * sy) for c, a, b, cc, d in ignore]
            shapes = [(out_h // s, out_w // s) for s in STRIDES]
            targets.append(build_targets(keep, ignore, shapes))
        x = torch.stack(imgs).float().div(255)
        if (out_w, out_h) != (crop_w, crop_h):
            x = F.interpolate(x, size=(out_h, out_w), mode="area")
        x = photometric(x, rng)
        loss = loss_of(model(x), targets)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 10.0)
        opt.step()
        smooth = float(loss) if smooth is None else 0.98 * smooth + 0.02 * float(loss)
        step += 1
        if step % 50 == 0:
            print(f"step {step} loss {smooth:.4f} lr {lr:.5f} "
                  f"{time.monotonic() - start:.0f}s", flush=True)
        if args.checkpoint and step % 100 == 0:
            torch.save(model.state_dict(), args.checkpoint)
        if args.eval_every and step % args.eval_every == 0 and held_out is not None:
            print("  held-out (first 40):",
                  json.dumps(evaluate(model, held_out, 40)), flush=True)
    print(f"trained {step} steps in {time.monotonic() - start:.0f}s", flush=True)
    return model


def export(model, path):
    model.eval()
    dummy = torch.zeros(1, 3, 608, 960)
    tmp = path + ".tmp"
    torch.onnx.export(model, dummy, tmp, opset_version=12, input_names=["images"],
                      output_names=["stride8", "stride16"], do_constant_folding=True,
                      dynamic_axes={"images": {2: "height", 3: "width"},
                                    "stride8": {2: "h8", 3: "w8"},
                                    "stride16": {2: "h16", 3: "w16"}})
    import onnx
    onnx.checker.check_model(onnx.load(tmp))
    os.replace(tmp, path)
    print(f"exported {path} ({os.path.getsize(path)} bytes)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--train", required=False, help="prefix of the prepared training set")
    ap.add_argument("--held-out", help="prefix of the prepared held-out set")
    ap.add_argument("--out", help="the ONNX file to write")
    ap.add_argument("--checkpoint", help="also save the PyTorch weights here")
    ap.add_argument("--resume", help="start from this checkpoint (state dict)")
    ap.add_argument("--export", help="export this checkpoint (state dict) to --out and stop")
    ap.add_argument("--minutes", type=float, default=25.0)
    ap.add_argument("--steps", type=int, default=0)
    ap.add_argument("--batch", type=int, default=12)
    ap.add_argument("--crop", type=int, nargs=2, default=(384, 256))
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--eval-every", type=int, default=0)
    ap.add_argument("--report", help="write the held-out box figures here (JSON)")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    if args.export:
        model = CarNet()
        model.load_state_dict(torch.load(args.export, map_location="cpu"))
        export(model, args.out)
        return 0
    data = Prepared(args.train)
    held_out = Prepared(args.held_out) if args.held_out else None
    print(f"training on {data.count} images {data.width}x{data.height}; "
          f"{sum(p.numel() for p in CarNet().parameters())} parameters", flush=True)
    model = train(args, data, held_out)
    if args.checkpoint:
        torch.save(model.state_dict(), args.checkpoint)
    export(model, args.out)
    if held_out is not None:
        rows = evaluate(model, held_out)
        print("held-out boxes:", json.dumps(rows, indent=1))
        if args.report:
            with open(args.report, "w", encoding="utf-8") as f:
                json.dump({"count": held_out.count, "classes": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
