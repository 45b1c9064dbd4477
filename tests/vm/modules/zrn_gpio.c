// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only: three GPIO controllers of 32 lines at bases 0, 32 and 64,
 * labelled "A", "B" and "C" as the board's ports PA, PB and PC, so that the
 * programs' pin names (PA9 the status LED, PC0 the USB hub's enable line)
 * resolve through the real sysfs GPIO interface. Each change of an output
 * line is written to the kernel log, where the bench reads it:
 *   zrn_gpio: gpio 9 = 1
 */
#include <linux/gpio/driver.h>
#include <linux/module.h>
#include <linux/spinlock.h>

struct zrn_port {
	struct gpio_chip chip;
	spinlock_t lock;
	unsigned long value;
	unsigned long output;
};

static struct zrn_port ports[3];
static const char *const labels[] = {"A", "B", "C"};

static int zrn_get(struct gpio_chip *gc, unsigned int offset)
{
	struct zrn_port *p = gpiochip_get_data(gc);

	return !!(READ_ONCE(p->value) & BIT(offset));
}

static void zrn_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	struct zrn_port *p = gpiochip_get_data(gc);
	unsigned long flags;
	bool changed;

	spin_lock_irqsave(&p->lock, flags);
	changed = !!(p->value & BIT(offset)) != !!value;
	if (value)
		p->value |= BIT(offset);
	else
		p->value &= ~BIT(offset);
	spin_unlock_irqrestore(&p->lock, flags);
	if (changed)
		pr_info("zrn_gpio: gpio %d = %d\n", gc->base + offset, !!value);
}

static int zrn_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	struct zrn_port *p = gpiochip_get_data(gc);

	set_bit(offset, &p->output);
	zrn_set(gc, offset, value);
	return 0;
}

static int zrn_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	struct zrn_port *p = gpiochip_get_data(gc);

	clear_bit(offset, &p->output);
	return 0;
}

static int zrn_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	struct zrn_port *p = gpiochip_get_data(gc);

	return test_bit(offset, &p->output) ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static void zrn_remove(int n)
{
	while (n-- > 0)
		gpiochip_remove(&ports[n].chip);
}

static int __init zrn_gpio_init(void)
{
	int i, ret;

	for (i = 0; i < ARRAY_SIZE(ports); i++) {
		struct gpio_chip *gc = &ports[i].chip;

		spin_lock_init(&ports[i].lock);
		gc->label = labels[i];
		gc->owner = THIS_MODULE;
		gc->base = 32 * i;
		gc->ngpio = 32;
		gc->get = zrn_get;
		gc->set = zrn_set;
		gc->direction_output = zrn_direction_output;
		gc->direction_input = zrn_direction_input;
		gc->get_direction = zrn_get_direction;
		ret = gpiochip_add_data(gc, &ports[i]);
		if (ret) {
			zrn_remove(i);
			return ret;
		}
	}
	return 0;
}

static void __exit zrn_gpio_exit(void)
{
	zrn_remove(ARRAY_SIZE(ports));
}

module_init(zrn_gpio_init);
module_exit(zrn_gpio_exit);

MODULE_DESCRIPTION("Test-only GPIO ports A, B and C of the ZRN-01 board");
MODULE_LICENSE("GPL");
