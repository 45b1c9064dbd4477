// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only: gives the 8250 ports ttyS1 and ttyS2 the 8250 core's software
 * RS-485 (RTS driven around each transmission by timers), so that on an
 * emulated 16550A the TIOCSRS485 request is accepted as on the board's
 * UARTs, whose drivers support it. Nothing else about the ports changes.
 * It cannot be unloaded: the ports keep the hooks for the life of the kernel.
 */
#include <linux/module.h>
#include <linux/serial_8250.h>
#include <linux/serial_core.h>

/* Exported by the 8250 core; declared only in its private header. */
struct uart_8250_port *serial8250_get_port(int line);
int serial8250_em485_config(struct uart_port *port, struct ktermios *termios, struct serial_rs485 *rs485);
void serial8250_em485_start_tx(struct uart_8250_port *p);
void serial8250_em485_stop_tx(struct uart_8250_port *p);
extern const struct serial_rs485 serial8250_em485_supported;

static int lines[] = {1, 2};

static int __init zrn_rs485_init(void)
{
	int i, given = 0;

	for (i = 0; i < ARRAY_SIZE(lines); i++) {
		struct uart_8250_port *up = serial8250_get_port(lines[i]);
		struct uart_port *port = &up->port;
		unsigned long flags;

		/* A placeholder port with no UART behind it keeps refusing. */
		if (port->type == PORT_UNKNOWN || (!port->iobase && !port->membase)) {
			pr_warn("zrn_rs485: ttyS%d has no UART\n", lines[i]);
			continue;
		}
		spin_lock_irqsave(&port->lock, flags);
		up->rs485_start_tx = serial8250_em485_start_tx;
		up->rs485_stop_tx = serial8250_em485_stop_tx;
		port->rs485_supported = serial8250_em485_supported;
		port->rs485_config = serial8250_em485_config;
		spin_unlock_irqrestore(&port->lock, flags);
		pr_info("zrn_rs485: ttyS%d takes RS-485 mode\n", lines[i]);
		given++;
	}
	return given ? 0 : -ENODEV;
}
module_init(zrn_rs485_init);

MODULE_DESCRIPTION("Test-only software RS-485 on ttyS1 and ttyS2 of emulated 16550A ports");
MODULE_LICENSE("GPL");
