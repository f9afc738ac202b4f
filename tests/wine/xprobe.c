/* The eyes and hands of the Wine window cases (tests/wine/window.sh) on the X server that
 * Wine's X11 driver draws on: find a top-level window by its title, read its rectangle, save
 * a screenshot, find the pixels of one colour, click and press keys through XTest. Built by
 * the script with the build machine's compiler (cc xprobe.c -lX11 -lXtst).
 *
 *   xprobe find TITLE                  "x y width height" of the window titled TITLE (exit 1: none)
 *   xprobe raise TITLE                 put that window above the others
 *   xprobe shot X Y W H FILE.ppm       the screen rectangle as a binary PPM
 *   xprobe colour X Y W H RRGGBB       "cx cy count left top right bottom" of the largest
 *                                      connected area of exactly that colour in the
 *                                      rectangle; exit 1 when there is none
 *   xprobe click X Y                   move the pointer there and click the left button
 *   xprobe move X Y                    move the pointer there
 *   xprobe drag X1 Y1 X2 Y2            press the left button at X1,Y1, move to X2,Y2 in steps
 *                                      and release it there
 *   xprobe key KEYSYM                  press and release a key (X keysym name, e.g. F8, Return)
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static Display* dpy;

static int title_is(Window w, const char* title) {
    Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = NULL;
    int same = 0;
    if (XGetWindowProperty(dpy, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after,
                           &data) == Success &&
        data != NULL) {
        same = strcmp((const char*)data, title) == 0;
        XFree(data);
        if (same) {
            return 1;
        }
    }
    char* name = NULL;
    if (XFetchName(dpy, w, &name) && name != NULL) {
        same = strcmp(name, title) == 0;
        XFree(name);
    }
    return same;
}

/* Depth-first over the tree below `w`; the first viewable window with the title. */
static Window find_window(Window w, const char* title, int depth) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable && title_is(w, title)) {
        return w;
    }
    if (depth > 3) {
        return 0;
    }
    Window root, parent, *children = NULL;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &count)) {
        for (unsigned int i = count; i-- > 0 && !found;) {
            found = find_window(children[i], title, depth + 1);
        }
        if (children) {
            XFree(children);
        }
    }
    return found;
}

static XImage* grab(int x, int y, int w, int h) {
    return XGetImage(dpy, DefaultRootWindow(dpy), x, y, (unsigned)w, (unsigned)h, AllPlanes,
                     ZPixmap);
}

static void rgb_at(XImage* img, int x, int y, int* r, int* g, int* b) {
    unsigned long p = XGetPixel(img, x, y);
    *r = (int)((p & img->red_mask) >> 16);
    *g = (int)((p & img->green_mask) >> 8);
    *b = (int)(p & img->blue_mask);
}

int main(int argc, char** argv) {
    if (argc < 2 || (dpy = XOpenDisplay(NULL)) == NULL) {
        fprintf(stderr, "xprobe: no command or no display\n");
        return 2;
    }
    const char* cmd = argv[1];
    if (strcmp(cmd, "find") == 0 && argc == 3) {
        Window w = find_window(DefaultRootWindow(dpy), argv[2], 0);
        if (!w) {
            return 1;
        }
        XWindowAttributes a;
        Window child;
        int x, y;
        XGetWindowAttributes(dpy, w, &a);
        XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        printf("%d %d %d %d\n", x, y, a.width, a.height);
        return 0;
    }
    if (strcmp(cmd, "raise") == 0 && argc == 3) {
        Window w = find_window(DefaultRootWindow(dpy), argv[2], 0);
        if (!w) {
            return 1;
        }
        XRaiseWindow(dpy, w);
        XSync(dpy, False);
        return 0;
    }
    if ((strcmp(cmd, "shot") == 0 && argc == 7) || (strcmp(cmd, "colour") == 0 && argc == 7)) {
        int x = atoi(argv[2]), y = atoi(argv[3]), w = atoi(argv[4]), h = atoi(argv[5]);
        XImage* img = grab(x, y, w, h);
        if (!img) {
            fprintf(stderr, "xprobe: cannot read the screen\n");
            return 2;
        }
        if (cmd[0] == 's') {
            FILE* f = fopen(argv[6], "wb");
            if (!f) {
                return 2;
            }
            fprintf(f, "P6\n%d %d\n255\n", w, h);
            for (int j = 0; j < h; ++j) {
                for (int i = 0; i < w; ++i) {
                    int r, g, b;
                    rgb_at(img, i, j, &r, &g, &b);
                    fputc(r, f);
                    fputc(g, f);
                    fputc(b, f);
                }
            }
            fclose(f);
            return 0;
        }
        /* The largest 4-connected area of exactly that colour. */
        unsigned long want = strtoul(argv[6], NULL, 16);
        unsigned char* mask = calloc((size_t)w * h, 1);
        int* queue = malloc(sizeof(int) * (size_t)w * h);
        for (int j = 0; j < h; ++j) {
            for (int i = 0; i < w; ++i) {
                int r, g, b;
                rgb_at(img, i, j, &r, &g, &b);
                mask[j * w + i] = (unsigned long)((r << 16) | (g << 8) | b) == want;
            }
        }
        long best = 0, best_sx = 0, best_sy = 0;
        int bl = 0, bt = 0, br = 0, bb = 0;
        for (int start = 0; start < w * h; ++start) {
            if (mask[start] != 1) {
                continue;
            }
            long count = 0, sx = 0, sy = 0;
            int left = w, top = h, right = -1, bottom = -1, head = 0, tail = 0;
            queue[tail++] = start;
            mask[start] = 2;
            while (head < tail) {
                int p = queue[head++], i = p % w, j = p / w;
                ++count;
                sx += i;
                sy += j;
                left = i < left ? i : left;
                right = i > right ? i : right;
                top = j < top ? j : top;
                bottom = j > bottom ? j : bottom;
                int next[4] = {i > 0 ? p - 1 : -1, i + 1 < w ? p + 1 : -1, j > 0 ? p - w : -1,
                               j + 1 < h ? p + w : -1};
                for (int k = 0; k < 4; ++k) {
                    if (next[k] >= 0 && mask[next[k]] == 1) {
                        mask[next[k]] = 2;
                        queue[tail++] = next[k];
                    }
                }
            }
            if (count > best) {
                best = count;
                best_sx = sx;
                best_sy = sy;
                bl = left;
                bt = top;
                br = right;
                bb = bottom;
            }
        }
        free(mask);
        free(queue);
        if (best == 0) {
            return 1;
        }
        printf("%ld %ld %ld %d %d %d %d\n", x + best_sx / best, y + best_sy / best, best, x + bl,
               y + bt, x + br, y + bb);
        return 0;
    }
    if ((strcmp(cmd, "click") == 0 || strcmp(cmd, "move") == 0) && argc == 4) {
        XTestFakeMotionEvent(dpy, -1, atoi(argv[2]), atoi(argv[3]), CurrentTime);
        XSync(dpy, False);
        usleep(150000);
        if (cmd[0] == 'c') {
            XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
            XSync(dpy, False);
            usleep(80000);
            XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        }
        XSync(dpy, False);
        return 0;
    }
    if (strcmp(cmd, "drag") == 0 && argc == 6) {
        int x1 = atoi(argv[2]), y1 = atoi(argv[3]), x2 = atoi(argv[4]), y2 = atoi(argv[5]);
        XTestFakeMotionEvent(dpy, -1, x1, y1, CurrentTime);
        XSync(dpy, False);
        usleep(150000);
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XSync(dpy, False);
        usleep(100000);
        /* In steps, as a hand moves: a widget sees the drag, not a jump. */
        for (int step = 1; step <= 10; ++step) {
            XTestFakeMotionEvent(dpy, -1, x1 + (x2 - x1) * step / 10, y1 + (y2 - y1) * step / 10,
                                 CurrentTime);
            XSync(dpy, False);
            usleep(40000);
        }
        usleep(100000);
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        XSync(dpy, False);
        return 0;
    }
    if (strcmp(cmd, "key") == 0 && argc == 3) {
        KeySym sym = XStringToKeysym(argv[2]);
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
        if (code == 0) {
            fprintf(stderr, "xprobe: no key %s\n", argv[2]);
            return 2;
        }
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XSync(dpy, False);
        usleep(80000);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        XSync(dpy, False);
        return 0;
    }
    fprintf(stderr, "xprobe: bad command\n");
    return 2;
}
