// SPDX-License-Identifier: GPL-2.0
/*
 * gpio_test_chip - a GPIO chip of 8 lines at base 0 that drives nothing.
 * Each line's direction and value are one bit each in two masks, so what
 * user space reads back through sysfs is exactly what the kernel's GPIO
 * subsystem last set. Writing Y to the parameter fail_direction makes every
 * direction change fail with EIO, as a chip that refuses the request would.
 * Lines 4 to 7 are named line4 to line7. Every line has an interrupt:
 * writing N to the parameter toggle flips line N's value and raises its
 * interrupt, as a button pressed or released would, from an irq_work (so in
 * interrupt context); the irq_chip takes every mask, unmask and trigger type.
 * Writing Y to the parameter unplug removes the chip for good, lines held
 * or not, as unplugging a USB expander does.
 */
#include <linux/bitops.h>
#include <linux/bits.h>
#include <linux/gpio/driver.h>
#include <linux/irq.h>
#include <linux/irq_work.h>
#include <linux/irqdesc.h>
#include <linux/module.h>
#include <linux/spinlock.h>

static bool fail_direction;
module_param(fail_direction, bool, 0644);
MODULE_PARM_DESC(fail_direction, "every direction change fails with EIO");

static DEFINE_SPINLOCK(masks_lock);
static unsigned long output_mask; /* bit set: the line is an output */
static unsigned long value_mask;  /* bit set: the line is high */

static void mask_assign(unsigned long *mask, unsigned int offset, bool on)
{
	if (on)
		*mask |= BIT(offset);
	else
		*mask &= ~BIT(offset);
}

static int chip_get_direction(struct gpio_chip *chip, unsigned int offset)
{
	return (READ_ONCE(output_mask) & BIT(offset)) ? GPIO_LINE_DIRECTION_OUT
						       : GPIO_LINE_DIRECTION_IN;
}

static int chip_direction_input(struct gpio_chip *chip, unsigned int offset)
{
	unsigned long flags;

	if (READ_ONCE(fail_direction))
		return -EIO;
	spin_lock_irqsave(&masks_lock, flags);
	mask_assign(&output_mask, offset, false);
	spin_unlock_irqrestore(&masks_lock, flags);
	return 0;
}

static int chip_direction_output(struct gpio_chip *chip, unsigned int offset, int value)
{
	unsigned long flags;

	if (READ_ONCE(fail_direction))
		return -EIO;
	spin_lock_irqsave(&masks_lock, flags);
	mask_assign(&output_mask, offset, true);
	mask_assign(&value_mask, offset, value != 0);
	spin_unlock_irqrestore(&masks_lock, flags);
	return 0;
}

static int chip_get(struct gpio_chip *chip, unsigned int offset)
{
	return (READ_ONCE(value_mask) & BIT(offset)) ? 1 : 0;
}

static void chip_set(struct gpio_chip *chip, unsigned int offset, int value)
{
	unsigned long flags;

	spin_lock_irqsave(&masks_lock, flags);
	mask_assign(&value_mask, offset, value != 0);
	spin_unlock_irqrestore(&masks_lock, flags);
}

/* sysfs would export a named line under its name, not as gpioN: 0 to 3 have none */
static const char *const line_names[] = {NULL, NULL, NULL, NULL, "line4", "line5", "line6", "line7"};

static struct gpio_chip test_chip = {
	.label = "gpio_test_chip",
	.owner = THIS_MODULE,
	.base = 0,
	.ngpio = 8,
	.get_direction = chip_get_direction,
	.direction_input = chip_direction_input,
	.direction_output = chip_direction_output,
	.get = chip_get,
	.set = chip_set,
	.names = line_names,
};

static void irq_mask(struct irq_data *d)
{
	gpiochip_disable_irq(&test_chip, irqd_to_hwirq(d));
}

static void irq_unmask(struct irq_data *d)
{
	gpiochip_enable_irq(&test_chip, irqd_to_hwirq(d));
}

static int irq_set_type(struct irq_data *d, unsigned int type)
{
	return 0;
}

static const struct irq_chip test_irq_chip = {
	.name = "gpio_test_chip",
	.irq_mask = irq_mask,
	.irq_unmask = irq_unmask,
	.irq_set_type = irq_set_type,
	.flags = IRQCHIP_IMMUTABLE,
	GPIOCHIP_IRQ_RESOURCE_HELPERS,
};

static unsigned long pending_mask; /* bit set: the line's interrupt is due */

static void edges_fire(struct irq_work *work)
{
	unsigned long pending = xchg(&pending_mask, 0);
	unsigned int offset;

	for_each_set_bit(offset, &pending, 8)
		generic_handle_domain_irq(test_chip.irq.domain, offset);
}

static struct irq_work edges_work = IRQ_WORK_INIT_HARD(edges_fire);

static int toggle_set(const char *text, const struct kernel_param *kp)
{
	unsigned int offset;
	unsigned long flags;
	int ret = kstrtouint(text, 0, &offset);

	if (ret)
		return ret;
	if (offset >= 8)
		return -EINVAL;
	spin_lock_irqsave(&masks_lock, flags);
	value_mask ^= BIT(offset);
	spin_unlock_irqrestore(&masks_lock, flags);
	set_bit(offset, &pending_mask);
	irq_work_queue(&edges_work);
	return 0;
}

static const struct kernel_param_ops toggle_ops = {
	.set = toggle_set,
};
module_param_cb(toggle, &toggle_ops, NULL, 0200);
MODULE_PARM_DESC(toggle, "flip the value of this line and raise its interrupt");

static bool removed; /* the chip was unplugged */

static int unplug_set(const char *text, const struct kernel_param *kp)
{
	bool unplug;
	int ret = kstrtobool(text, &unplug);

	if (ret)
		return ret;
	if (unplug && !removed) {
		removed = true;
		irq_work_sync(&edges_work);
		gpiochip_remove(&test_chip);
	}
	return 0;
}

static const struct kernel_param_ops unplug_ops = {
	.set = unplug_set,
};
module_param_cb(unplug, &unplug_ops, NULL, 0200);
MODULE_PARM_DESC(unplug, "Y removes the chip, as unplugging a USB expander would");

static int __init test_chip_init(void)
{
	struct gpio_irq_chip *girq = &test_chip.irq;

	gpio_irq_chip_set_chip(girq, &test_irq_chip);
	girq->handler = handle_simple_irq;
	girq->default_type = IRQ_TYPE_NONE;
	return gpiochip_add_data(&test_chip, NULL);
}

static void __exit test_chip_exit(void)
{
	irq_work_sync(&edges_work);
	if (!removed)
		gpiochip_remove(&test_chip);
}

module_init(test_chip_init);
module_exit(test_chip_exit);
MODULE_DESCRIPTION("GPIO chip of 8 lines over two bit masks, with interrupts, for tests");
MODULE_LICENSE("GPL");
