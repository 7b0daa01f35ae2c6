#!/usr/bin/env python3
"""Checks the firmware image (ELF) for what the device needs of it: the vector table, the
entry point, the layout symbols, the initialised data and the flash and RAM budget."""
import argparse
import math
import struct
import sys

FLASH = (0x08000000, 0x08080000)
RESERVED_IRQS = set(range(19, 23)) | {39} | set(range(43, 47)) | {48} | set(range(52, 56)) \
    | set(range(61, 67)) | set(range(74, 81)) | {82, 83}
SYSTEM_WORDS = {
    2: "NMI_Handler", 3: "HardFault_Handler", 4: "MemManage_Handler", 5: "BusFault_Handler",
    6: "UsageFault_Handler", 11: "SVC_Handler", 12: "DebugMon_Handler", 14: "PendSV_Handler",
    15: "SysTick_Handler",
}
REGISTER_BLOCKS = {
    "RCC_regs": 0x40023800, "PWR_regs": 0x40007000, "FLASH_regs": 0x40023C00,
    "GPIOA_regs": 0x40020000, "USART2_regs": 0x40004400, "ADC1_regs": 0x40012000,
    "DMA2_regs": 0x40026400, "DMA2_Stream0_regs": 0x40026410, "TIM2_regs": 0x40000000,
    "TIM4_regs": 0x40000800, "TIM5_regs": 0x40000C00, "SysTick_regs": 0xE000E010,
    "NVIC_regs": 0xE000E100, "SCB_regs": 0xE000ED00,
}


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:4] != b"\x7fELF" or self.data[4] != 1 or self.data[5] != 1:
            raise ValueError(f"{path} is not a 32-bit little-endian ELF file")
        (self.entry, shoff, shentsize, shnum, shstrndx) = (
            struct.unpack_from("<I", self.data, 24)[0], struct.unpack_from("<I", self.data, 32)[0],
            *struct.unpack_from("<HHH", self.data, 46))
        self.sections = []
        for i in range(shnum):
            fields = struct.unpack_from("<IIIIIIIIII", self.data, shoff + i * shentsize)
            self.sections.append(dict(name_off=fields[0], type=fields[1], flags=fields[2],
                                      addr=fields[3], offset=fields[4], size=fields[5], link=fields[6]))
        names = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._string(names["offset"] + s["name_off"])
        self.phdrs = []
        phoff = struct.unpack_from("<I", self.data, 28)[0]
        phentsize, phnum = struct.unpack_from("<HH", self.data, 42)
        for i in range(phnum):
            p = struct.unpack_from("<IIIIIIII", self.data, phoff + i * phentsize)
            self.phdrs.append(dict(type=p[0], offset=p[1], vaddr=p[2], paddr=p[3], filesz=p[4]))
        self.symbols = {}
        for s in self.sections:
            if s["type"] == 2:  # SHT_SYMTAB
                strtab = self.sections[s["link"]]["offset"]
                for off in range(s["offset"], s["offset"] + s["size"], 16):
                    name, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", self.data, off)
                    if name:
                        self.symbols[self._string(strtab + name)] = (value, size, shndx)

    def _string(self, off):
        return self.data[off:self.data.index(b"\0", off)].decode()

    def section(self, name):
        for s in self.sections:
            if s["name"] == name:
                return s
        return None

    def sym(self, name):
        if name not in self.symbols:
            raise KeyError(f"symbol {name} missing from the image")
        return self.symbols[name][0]

    def load_address(self, section):
        for p in self.phdrs:
            if p["type"] == 1 and p["offset"] <= section["offset"] < p["offset"] + max(p["filesz"], 1):
                return p["paddr"] + section["offset"] - p["offset"]
        return section["addr"]

    def words(self, section, start, count):
        return struct.unpack_from(f"<{count}I", self.data, section["offset"] + start)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--elf", required=True, help="firmware.elf to check")
    parser.add_argument("--flash-budget", type=int, required=True, help="bytes of flash the image may use")
    parser.add_argument("--ram-budget", type=int, required=True, help="bytes of RAM the image may use")
    args = parser.parse_args()
    try:
        elf = Elf(args.elf)
    except FileNotFoundError:
        print(f"no firmware image at {args.elf}: build it first (scripts/build)", file=sys.stderr)
        return 1

    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)

    vectors = elf.section(".isr_vector")
    check(vectors is not None, ".isr_vector section missing")
    if vectors is None:
        print("\n".join(failures), file=sys.stderr)
        return 1
    check(vectors["addr"] == 0x08000000, f".isr_vector at {vectors['addr']:#x}, not at 0x08000000")
    check(vectors["size"] == 404, f".isr_vector is {vectors['size']} bytes, not 404")
    check(elf.sym("g_pfnVectors") == 0x08000000, "g_pfnVectors is not at the start of flash")
    table = elf.words(vectors, 0, 101)
    thumb = lambda name: elf.sym(name) | 1
    check(table[0] == 0x20018000 == elf.sym("_estack"), f"word 0 is {table[0]:#x}, not _estack 0x20018000")
    check(table[1] == thumb("Reset_Handler"), f"word 1 is {table[1]:#x}, not Reset_Handler | 1")
    check(elf.entry == thumb("Reset_Handler"), f"entry {elf.entry:#x} is not Reset_Handler")
    for word in (7, 8, 9, 10, 13):
        check(table[word] == 0, f"reserved word {word} is {table[word]:#x}, not 0")
    default = thumb("Default_Handler")
    for word, name in SYSTEM_WORDS.items():
        check(table[word] == thumb(name), f"word {word} is {table[word]:#x}, not {name}")
        check(table[word] != default, f"word {word}: {name} falls back to Default_Handler")
    for irq in range(85):
        word = 16 + irq
        if irq in RESERVED_IRQS:
            want, what = 0, "0 (reserved)"
        elif irq == 38:
            want, what = thumb("USART2_IRQHandler"), "USART2_IRQHandler"
        else:
            want, what = default, "Default_Handler"
        check(table[word] == want, f"word {word} (IRQ {irq}) is {table[word]:#x}, not {what}")
    check(thumb("USART2_IRQHandler") != default, "USART2_IRQHandler falls back to Default_Handler")

    sdata, edata, sbss, ebss = (elf.sym(n) for n in ("_sdata", "_edata", "_sbss", "_ebss"))
    sidata, end = elf.sym("_sidata"), elf.sym("_end")
    check(sdata == 0x20000000, f"_sdata is {sdata:#x}")
    check(sbss == edata, "_sbss differs from _edata")
    for name, value in (("_sdata", sdata), ("_edata", edata), ("_sbss", sbss), ("_ebss", ebss),
                        ("_sidata", sidata)):
        check(value % 4 == 0, f"{name} {value:#x} is not word-aligned")
    check(end == (ebss + 7) // 8 * 8, f"_end {end:#x} is not _ebss rounded up to 8")
    check(elf.sym("_Min_Heap_Size") == 0x200, "_Min_Heap_Size is not 0x200")
    check(elf.sym("_Min_Stack_Size") == 0x400, "_Min_Stack_Size is not 0x400")
    check(end + 0x200 + 0x400 <= elf.sym("_estack"), "heap and stack reservation does not fit in RAM")
    data = elf.section(".data")
    check(elf.load_address(data) == sidata, "_sidata is not the load address of .data")
    flash_sections = [s for s in elf.sections if s["flags"] & 2 and FLASH[0] <= s["addr"] < FLASH[1]]
    flash_end = max(s["addr"] + s["size"] for s in flash_sections)
    check(sidata == (flash_end + 3) // 4 * 4, f"_sidata {sidata:#x} does not follow the flash contents")

    def initial(name, size):
        address = elf.sym(name)
        check(sdata <= address < edata, f"{name} is not in the initialised data")
        offset = data["offset"] + address - sdata
        return elf.data[offset:offset + size]

    sinus = struct.unpack("<1024i", initial("sinus", 4096))
    check(elf.symbols["sinus"][1] == 4096, "sinus is not 4096 bytes")
    for i, v in enumerate(sinus):
        want = round(4095 * math.sin(2 * math.pi * i / 1024))
        check(v == want, f"sinus[{i}] is {v} in the image, not {want}")
    for name, size, want in (("transmitFinished", 4, 1), ("SystemCoreClock", 4, 16000000),
                             ("uwTickFreq", 1, 1), ("uwTickPrio", 4, 16)):
        value = int.from_bytes(initial(name, size), "little")
        check(value == want, f"{name} starts as {value}, not {want}")
    for name in ("machineState", "headRX", "tailTX", "ADC1_DMA_Result", "uwTick", "bufferRX", "bufferTX"):
        check(sbss <= elf.sym(name) < ebss, f"{name} is not in the zeroed data")
    check("Error_Handler" in elf.symbols, "Error_Handler has no symbol of its own (inlined?)")
    for name in ("_sbrk", "_getpid", "_kill", "_exit", "_close", "_fstat", "_isatty", "_lseek",
                 "_write", "_read", "__sbrk_heap_end"):
        check(name in elf.symbols, f"library hook {name} missing from the image")
    for name, address in REGISTER_BLOCKS.items():
        check(elf.sym(name) == address, f"{name} at {elf.sym(name):#x}, not {address:#x}")

    flash_used = sum(s["size"] for s in flash_sections) + data["size"]
    ram_used = data["size"] + elf.section(".bss")["size"]
    check(flash_used <= args.flash_budget, f"flash used {flash_used} B exceeds the {args.flash_budget} B budget")
    check(ram_used <= args.ram_budget, f"RAM used {ram_used} B exceeds the {args.ram_budget} B budget")

    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print(f"image ok: vector table, entry, layout symbols, initialised data; "
          f"flash {flash_used} B of {args.flash_budget}, RAM {ram_used} B of {args.ram_budget}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
